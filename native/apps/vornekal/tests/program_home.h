#pragma once
// The built program started by a GUI test in a home of its own: every directory of the program
// below one temporary folder, on this process's display.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace vk::app::testing {

// Makes `home` afresh with a private runtime directory and returns the program's environment:
// its directories below `home`, the system's programs on the search path, and this process's
// display and web-engine settings (and APP_ENV, unless a test sets its own).
inline std::map<std::string, std::string> private_home_environment(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  fs::remove_all(home);
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  std::map<std::string, std::string> environment{{"HOME", home.string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_STATE_HOME", (home / "state").string()},
                                                 {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                 {"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"DISPLAY", "XAUTHORITY", "APP_ENV", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                           "WEBKIT_DISABLE_COMPOSITING_MODE"})
    if (const char* value = std::getenv(name)) environment[name] = value;
  return environment;
}

}  // namespace vk::app::testing
