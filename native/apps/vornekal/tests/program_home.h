#pragma once
// The built program started by a test in a home of its own: every directory of the program
// below one temporary folder, on this process's display; and the test's waits on it.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "macos-standin/system.h"

namespace vk::app::testing {

// Makes `home` afresh with a private runtime directory and returns the program's environment:
// its directories below `home`, the system's programs on the search path, and this process's
// display and web-engine settings (and APP_ENV, unless a test sets its own), and in a sanitized
// build the undefined-behaviour and leak checkers' options, whose suppressions cover the
// libraries' findings. AddressSanitizer's own stay at their defaults: under the GUI suites' ones
// (full unwinding of every allocation), a child the program forks for GIO's bus autolaunch was
// seen to start with the sanitizer's allocation lock held by another thread, and spin on it.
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
                           "WEBKIT_DISABLE_COMPOSITING_MODE", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment[name] = value;
  return environment;
}

// Polls `done` until it holds; false once `deadline` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process still runs (a zombie has ended).
inline bool alive(pid_t pid) {
  const auto process = macos_standin::read_process(pid);
  return process && process->status != macos_standin::ProcessStatus::Zombie;
}

}  // namespace vk::app::testing
