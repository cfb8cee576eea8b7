// The deep-link and OS-information plugins.

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tracing/tracing.h"
#include "shell/commands.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace vk::shell {
namespace {

// Quotes one argument of a desktop entry's Exec line.
std::string desktop_exec_quote(std::string_view arg) {
  // The surrounding quotes keep a program path with spaces together as one argument.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A single percent sign would start a field code such as the %u that follows the program, so a
    // literal one is doubled.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Registers this program for the schemes: a desktop entry and the user's default handlers.
std::expected<void, Error> register_schemes(const AppInfo& info, const std::vector<std::string>& schemes) {
  auto data = app_dir(info, AppDir::LocalData);
  auto config = app_dir(info, AppDir::Config);
  if (!data || !config) return std::unexpected(Error{ErrorCode::Unavailable, "no home directory"});
  // The application's own data directory ends in its identifier, so its parent is the shared data
  // directory, by default ~/.local/share.
  auto applications = data->parent_path() / "applications";
  std::error_code ec;
  std::filesystem::create_directories(applications, ec);
  // This call sets ec anew, so a failure to create the directory above shows up only when the
  // entry is written.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error{ErrorCode::Io, "cannot find this program"});
  std::string entry_name = info.identifier + "-handler.desktop";
  std::string mime;
  for (const auto& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      info.product_name, desktop_exec_quote(exe.string()), mime);
  if (auto written = write_file_if_changed(applications / entry_name, entry); !written)
    return std::unexpected(written.error());

  // Sets the defaults in mimeapps.list, keeping every other line.
  std::filesystem::create_directories(config->parent_path(), ec);
  auto list_file = config->parent_path() / "mimeapps.list";
  std::ifstream in(list_file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The closing equals sign keeps the match exact: for the scheme foo, a line for foobar stays.
    bool ours = std::ranges::any_of(schemes,
                                    [&](const auto& s) { return line.starts_with("x-scheme-handler/" + s + "="); });
    if (!ours) lines.push_back(line);
  }
  auto section = std::ranges::find(lines, "[Default Applications]");
  if (section == lines.end()) {
    lines.push_back("[Default Applications]");
    // push_back may move the elements, so the iterator is taken again afterwards.
    section = std::prev(lines.end());
  }
  std::vector<std::string> defaults;
  for (const auto& scheme : schemes) defaults.push_back("x-scheme-handler/" + scheme + "=" + entry_name);
  // Inserted straight after the header, so the new lines belong to this section whatever sections
  // follow.
  lines.insert(std::next(section), defaults.begin(), defaults.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // On later starts the rebuilt text normally equals the file, which is then left untouched.
  if (auto written = write_file_if_changed(list_file, text); !written) return std::unexpected(written.error());
  return {};
}

// The newest launch URLs, and whether an event has told of launch URLs that the pages have not
// taken yet with `get_current`. Any program of the user can launch the application without end:
// while the pages have not taken the last launch, a newer one only replaces it, so that they get
// one event to take the newest instead of one event each.
struct DeepLinks {
  std::mutex mutex;
  std::vector<std::string> current;
  bool awaiting_take = false;
};

}  // namespace

// Keeps the arguments that are links of one of the schemes, in their order and with their original
// spelling. The schemes must be given in lower case, since only the argument's scheme is lowered:
// with foo in the list, FOO:Bar matches and is returned as FOO:Bar.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    auto colon = arg.find(':');
    // Skips plain arguments without a colon and those with nothing after it, such as foo: alone.
    if (colon == std::string::npos || colon + 1 == arg.size()) continue;
    std::string scheme = arg.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // Refuses spaces and control characters anywhere in the argument. The unsigned type matters:
    // as negative chars, the bytes of non-ASCII text could count as below a space.
    bool clean = std::ranges::none_of(arg, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if (clean && std::ranges::find(schemes, scheme) != schemes.end()) links.push_back(arg);
  }
  return links;
}

Plugin deep_link_plugin(std::vector<std::string> schemes) {
  CommandTable table;
  table.sync("get_current", [](Invocation& inv) {
    auto links = inv.app().state<DeepLinks>();
    std::lock_guard lock(links->mutex);
    // From here on the next launch with links emits an event again. The links themselves stay, so
    // a page that asks later or reloads gets the same ones.
    links->awaiting_take = false;
    return links->current.empty() ? Json(nullptr) : Json(links->current);
  });
  return {.name = "deep-link",
          .setup = [schemes](App& app) -> std::expected<void, std::string> {
            auto links = std::make_shared<DeepLinks>();
            std::ifstream file("/proc/self/cmdline", std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            std::vector<std::string> args;
            // Each argument in cmdline ends with a NUL, and starting at the first NUL skips the
            // program name. For app, NUL, foo:a, NUL (10 bytes), start is 3 and end is 9, which
            // yields foo:a; then start + 1 is 10 and the loop ends.
            for (std::size_t start = all.find('\0'); start != std::string::npos && start + 1 < all.size();) {
              auto end = all.find('\0', start + 1);
              args.push_back(all.substr(start + 1, end - start - 1));
              start = end;
            }
            // The links of this first launch are stored without an event; pages find them through
            // get_current.
            links->current = deep_links_in(args, schemes);
            app.manage(links);
            // The observers must already be managed when this setup runs; otherwise later launches
            // are not followed.
            if (auto launches = app.try_state<LaunchObservers>()) {
              // A weak pointer, so that the stored observer does not keep the application alive.
              std::weak_ptr<App> weak = app.shared_from_this();
              launches->observe([weak, links, schemes](const Launch& launch) {
                auto found = deep_links_in(launch.argv, schemes);
                auto app = weak.lock();
                if (found.empty() || !app) return;
                {
                  // The lock covers only the update and is released before the event is emitted,
                  // so a handler that calls get_current does not wait on it.
                  std::lock_guard lock(links->mutex);
                  links->current = found;
                  // With the flag already set, an earlier event is still unanswered, and its
                  // get_current will return the links just stored.
                  if (std::exchange(links->awaiting_take, true)) return;
                }
                (void)app->emit("deep-link://new-url", found);
              });
            }
            // A failed registration is only logged: the application still starts and still takes
            // links from its arguments.
            if (auto registered = register_schemes(app.info(), schemes); !registered)
              VK_WARN("shell", "could not register the URL schemes",
                      tracing::field("error", registered.error().message()));
            return {};
          },
          .router = table};
}

Plugin os_plugin(std::string platform) {
  utsname names{};
  // The machine name as the kernel reports it, for example x86_64.
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return {.name = "os", .page_values = Json{{"platform", std::move(platform)}, {"arch", arch}}};
}

}  // namespace vk::shell
