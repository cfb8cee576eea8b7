/*
 * Exchanges recorded tool calls and prepared answers with other processes through files in a state
 * directory. A ToolDriver names its directory in the environment, so processes started afterwards
 * with that environment can find the same files. Answers are written as one small directory per
 * tool and verb, and calls are read back from a log with one encoded call per line. On destruction
 * the driver ends processes still using its directory, then restores the earlier environment.
 */
#include "macos-standin/tools.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "macos-standin/privacy.h"

namespace vk::macos_standin {
namespace fs = std::filesystem;

fs::path tool_directory() { return VK_MACOS_TOOL_DIR; }

// The state variable comes first, then XDG_STATE_HOME, then HOME, and /tmp if HOME is unset. The
// first two count as unset when empty.
fs::path state_directory() {
  if (const char* state = std::getenv(kStateVariable); state && *state) return state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return fs::path(xdg) / "vornekal-standin";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".local/state/vornekal-standin";
}

std::string encode_call(const ToolCall& call) {
  std::string line;
  // Tabs separate fields and newlines separate calls, so both are escaped within a field. The
  // backslash is escaped too; otherwise a literal backslash followed by 't' would come back from
  // decode_call as a tab.
  const auto append = [&](std::string_view field) {
    for (char c : field) {
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        default: line += c;
      }
    }
  };
  append(call.tool);
  for (const auto& argument : call.arguments) {
    line += '\t';
    append(argument);
  }
  return line;
}

ToolCall decode_call(std::string_view line) {
  // Starting with one field makes an empty line decode to an empty tool name without arguments,
  // and two tabs in a row give an empty argument.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      fields.emplace_back();
    } else if (line[i] == '\\' && i + 1 < line.size()) {
      const char escaped = line[++i];
      // A character other than 't' or 'n' stands for itself, which also turns a doubled backslash
      // back into one. A single backslash at the end of the line is kept by the last branch.
      fields.back() += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
    } else {
      fields.back() += line[i];
    }
  }
  ToolCall call{std::move(fields.front()), {}};
  call.arguments.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return call;
}

fs::path calls_file(const fs::path& state) { return state / "calls"; }

fs::path answer_directory(const fs::path& state, std::string_view tool, std::string_view verb) {
  std::string name(tool);
  // Tool "open" with verb "x" uses "open.x"; without a verb it uses "open".
  if (!verb.empty()) name += "." + std::string(verb);
  return state / "answers" / name;
}

fs::path defaults_directory(const fs::path& state) { return state / "defaults"; }

ToolDriver::ToolDriver(fs::path state) : state_(std::move(state)) {
  fs::create_directories(state_);
  // The old value must be saved before setenv replaces it, so that the destructor can restore it.
  if (const char* previous = std::getenv(kStateVariable)) previous_ = previous;
  ::setenv(kStateVariable, state_.c_str(), 1);
}

namespace {

// Whether the environment of process `pid` sets the state variable to `state`.
bool uses_state(const fs::path& pid, const fs::path& state) {
  // The entries are separated by NUL and show the environment the process started with. A file
  // that cannot be read gives no entries and so false.
  std::ifstream file(pid / "environ", std::ios::binary);
  const std::string wanted = std::string(kStateVariable) + "=" + state.string();
  for (std::string variable; std::getline(file, variable, '\0');) {
    // Compares the whole entry, so a directory whose name merely begins with this one does not
    // match.
    if (variable == wanted) return true;
  }
  return false;
}

}  // namespace

ToolDriver::~ToolDriver() {
  // Comes before the sweep, so that settings windows get SIGTERM and time to close before SIGKILL.
  end_settings_windows();
  // A tool still running on this state (a caffeinate a failed test did not end) goes with it.
  std::error_code error;
  for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const auto name = entry->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // This process may itself have been started with the same state, so it must skip its own pid.
    if (pid != ::getpid() && uses_state(entry->path(), state_)) ::kill(pid, SIGKILL);
  }
  if (previous_) {
    ::setenv(kStateVariable, previous_->c_str(), 1);
  } else {
    ::unsetenv(kStateVariable);
  }
}

void ToolDriver::answer(std::string_view tool, const ToolAnswer& answer, std::string_view verb) {
  const auto dir = answer_directory(state_, tool, verb);
  fs::create_directories(dir);
  std::ofstream(dir / "out", std::ios::binary) << answer.out;
  std::ofstream(dir / "err", std::ios::binary) << answer.err;
  // Written last: a tool takes the answer only once its status is there.
  std::ofstream(dir / "status") << answer.status;
}

void ToolDriver::forget_answer(std::string_view tool, std::string_view verb) {
  fs::remove_all(answer_directory(state_, tool, verb));
}

// A log that does not exist yet gives an empty list.
std::vector<ToolCall> ToolDriver::calls() const {
  std::vector<ToolCall> calls;
  std::ifstream file(calls_file(state_));
  for (std::string line; std::getline(file, line);) calls.push_back(decode_call(line));
  return calls;
}

bool ToolDriver::wait_for_calls(std::size_t count, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The log is read again on each round and checked before the deadline, so calls already present
  // succeed even with a deadline of zero.
  while (calls().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ToolDriver::end_settings_windows() const {
  for (const Privacy pane : kPrivacyPanes) {
    const auto window = settings_window_process(state_, pane);
    if (!window) continue;
    ::kill(*window, SIGTERM);
    // The window counts as closed once its lock is gone. Each pane gets up to ten seconds, after
    // which the process is killed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (settings_window_process(state_, pane) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (settings_window_process(state_, pane)) ::kill(*window, SIGKILL);
  }
}

void ToolDriver::forget_calls() { fs::remove(calls_file(state_)); }

}  // namespace vk::macos_standin
