// The one program behind every stand-in tool; it knows which tool it is by the name it was run as.
// It records the call, then gives the answer the state folder holds for it, or behaves as the
// tool: `defaults` reads, writes and deletes real values, `caffeinate` waits to be killed,
// `osascript` sends Apple events only with the automation permission, `open` shows the stand-in's
// settings window for a privacy pane, and the others succeed without output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "runtime/private_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using vk::macos_standin::ToolCall;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// One O_APPEND write per call, so that calls from parallel children do not interleave.
void record(const fs::path& state, const ToolCall& call) {
  if (!vk::runtime::ensure_private_dir(state)) return;
  const auto line = vk::macos_standin::encode_call(call) + "\n";
  const int fd = ::open(vk::macos_standin::calls_file(state).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<int> answer(const fs::path& state, const ToolCall& call) {
  std::optional<fs::path> dir;
  if (!call.arguments.empty()) dir = vk::macos_standin::answer_directory(state, call.tool, call.arguments.front());
  if (!dir || !fs::exists(*dir / "status")) dir = vk::macos_standin::answer_directory(state, call.tool, {});
  const auto status = read_file(*dir / "status");
  if (!status) return std::nullopt;
  std::cout << read_file(*dir / "out").value_or("") << std::flush;
  std::cerr << read_file(*dir / "err").value_or("") << std::flush;
  return std::stoi(*status);
}

// The values of one preference domain: key to (type, value), kept as escaped tab-separated lines.
using Domain = std::map<std::string, std::pair<std::string, std::string>>;

class Defaults {
 public:
  explicit Defaults(fs::path dir) : dir_(std::move(dir)) {}

  int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const auto& verb = args[0];
    if (args.size() < 2) return usage();
    const auto domain = domain_name(args[1]);
    if (!domain) {
      std::cerr << "Invalid domain name: " << args[1] << "\n";
      return 1;
    }
    if (verb == "read" && args.size() <= 3) return read(*domain, args.size() == 3 ? &args[2] : nullptr);
    if (verb == "delete" && args.size() <= 3) return remove(*domain, args.size() == 3 ? &args[2] : nullptr);
    if (verb == "write" && args.size() >= 4) return write(*domain, args[2], {args.begin() + 3, args.end()});
    return usage();
  }

 private:
  static int usage() {
    std::cerr << "Command line interface to a user's defaults.\n"
                 "Syntax:\n'defaults' [-currentHost | -host <hostname>] followed by one of the following:\n"
                 "  read <domain> [<key>]\n  write <domain> <key> [-bool|-int|-float|-string] <value>\n"
                 "  delete <domain> [<key>]\n";
    return 1;
  }

  // "-g" names the global domain; other names must stay a single file name.
  static std::optional<std::string> domain_name(const std::string& name) {
    if (name == "-g" || name == "-globalDomain" || name == "NSGlobalDomain") return "NSGlobalDomain";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name[0] == '-') {
      return std::nullopt;
    }
    return name;
  }

  fs::path file(const std::string& domain) const { return dir_ / domain; }

  std::optional<Domain> load(const std::string& domain) const {
    std::ifstream in(file(domain));
    if (!in) return std::nullopt;
    Domain values;
    for (std::string line; std::getline(in, line);) {
      auto fields = vk::macos_standin::decode_call(line);
      if (fields.arguments.size() != 2) continue;
      values[fields.tool] = {fields.arguments[0], fields.arguments[1]};
    }
    return values;
  }

  // Written to a temporary file and renamed, so that a reader never sees half a domain.
  bool save(const std::string& domain, const Domain& values) const {
    fs::create_directories(dir_);
    const auto temporary = file(domain).string() + ".tmp" + std::to_string(::getpid());
    {
      std::ofstream out(temporary, std::ios::trunc);
      for (const auto& [key, typed] : values) {
        out << vk::macos_standin::encode_call({key, {typed.first, typed.second}}) << "\n";
      }
      if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(temporary, file(domain), error);
    return !error;
  }

  int read(const std::string& domain, const std::string* key) const {
    const auto values = load(domain);
    if (!values) {
      std::cerr << "\nDomain " << domain << " does not exist\n";
      return 1;
    }
    if (!key) {
      std::cout << "{\n";
      for (const auto& [name, typed] : *values) std::cout << "    \"" << name << "\" = " << typed.second << ";\n";
      std::cout << "}\n";
      return 0;
    }
    const auto found = values->find(*key);
    if (found == values->end()) {
      std::cerr << "\nThe domain/default pair of (" << domain << ", " << *key << ") does not exist\n";
      return 1;
    }
    std::cout << found->second.second << "\n";
    return 0;
  }

  int write(const std::string& domain, const std::string& key, const std::vector<std::string>& rest) const {
    std::string type = "string";
    std::string value = rest[0];
    if (rest.size() == 2) {
      if (rest[0] == "-bool" || rest[0] == "-boolean") {
        type = "bool";
        if (rest[1] == "true" || rest[1] == "YES" || rest[1] == "yes" || rest[1] == "1") {
          value = "1";
        } else if (rest[1] == "false" || rest[1] == "NO" || rest[1] == "no" || rest[1] == "0") {
          value = "0";
        } else {
          return usage();
        }
      } else if (rest[0] == "-int" || rest[0] == "-integer" || rest[0] == "-float" || rest[0] == "-string") {
        type = rest[0].substr(1);
        value = rest[1];
      } else {
        return usage();
      }
    } else if (rest.size() != 1) {
      return usage();
    }
    auto values = load(domain).value_or(Domain{});
    values[key] = {type, value};
    if (!save(domain, values)) {
      std::cerr << "Could not write domain " << domain << "; exiting\n";
      return 1;
    }
    return 0;
  }

  int remove(const std::string& domain, const std::string* key) const {
    auto values = load(domain);
    const auto not_found = [&] {
      std::cerr << "Domain (" << domain << ") not found.\nDefaults have not been changed.\n";
      return 1;
    };
    if (!values) return not_found();
    if (!key) {
      fs::remove(file(domain));
      return 0;
    }
    if (values->erase(*key) == 0) {
      std::cerr << "\nThe domain/default pair of (" << domain << ", " << *key << ") does not exist\n";
      return 1;
    }
    return save(domain, *values) ? 0 : 1;
  }

  fs::path dir_;
};

// The application a script sends Apple events to: the name in its first `tell application "..."`.
std::optional<std::string> told_application(const std::vector<std::string>& args) {
  constexpr std::string_view kTell = "tell application \"";
  for (const auto& arg : args) {
    const auto start = arg.find(kTell);
    if (start == std::string::npos) continue;
    const auto name = start + kTell.size();
    const auto end = arg.find('"', name);
    if (end != std::string::npos) return arg.substr(name, end - name);
  }
  return std::nullopt;
}

// As macOS refuses Apple events to another application without the automation permission.
int osascript(const std::vector<std::string>& args) {
  const auto application = told_application(args);
  if (!application || vk::macos_standin::is_granted(vk::macos_standin::Privacy::automation)) return 0;
  std::cerr << "execution error: Not authorized to send Apple events to " << *application << ". (-1743)\n";
  return 1;
}

// Starts the settings window of a privacy pane in a session of its own, so that it outlives this
// call as System Settings outlives `open`, and returns once the window holds its place: the window
// closes its standard output then (or exits).
int open_settings(vk::macos_standin::Privacy pane) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const auto program = (vk::macos_standin::tool_directory() / "system-settings").string();
  std::string name(vk::macos_standin::privacy_name(pane));
  char* argv[] = {const_cast<char*>(program.c_str()), name.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ready[1]);
  for (char byte; spawned == 0;) {
    const auto got = ::read(ready[0], &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  ::close(ready[0]);
  if (spawned != 0) {
    std::cerr << "The application System Settings could not be opened.\n";
    return 1;
  }
  ::waitpid(child, nullptr, WNOHANG);
  return 0;
}

int open_pane(const std::vector<std::string>& args) {
  if (args.size() != 1) return 0;
  const auto pane = vk::macos_standin::privacy_pane(args[0]);
  return pane ? open_settings(*pane) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ToolCall call{fs::path(argv[0]).filename().string(), {argv + 1, argv + argc}};
  const auto state = vk::macos_standin::state_directory();
  record(state, call);
  if (const auto status = answer(state, call)) return *status;
  if (call.tool == "defaults") return Defaults(vk::macos_standin::defaults_directory(state)).run(call.arguments);
  if (call.tool == "osascript") return osascript(call.arguments);
  if (call.tool == "open") return open_pane(call.arguments);
  if (call.tool == "caffeinate") {
    for (;;) ::pause();  // keeps the machine awake until it is killed
  }
  return 0;
}
