// The executable's entry point: builds the application runtime and runs start-up on the main
// thread with that runtime entered. Once the event loop has ended, `run` has ended the
// application (its tasks, the recovery log's queued writes, its windows) and written the event
// log out; the process then ends at once, without static destructors.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "startup.h"
#include "macos-standin/pasteboard.h"
#include "macos-standin/x_clipboard.h"
#include "runtime/runtime.h"
#include "shell/backend.h"

int main() {
  // Whatever this process and the processes it starts (the web engine's among them) create is this
  // user's alone from the start, in any folder: no loosened parent exposes it.
  ::umask(077);
  vk::runtime::ignore_broken_pipe();
  vk::runtime::compact_allocator();
  std::optional<vk::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }
  const auto entered = runtime->enter();
  // The lockdown's clipboard control acts on the display's real clipboard; without a display
  // the in-memory pasteboard stays.
  if (auto clipboard = vk::macos_standin::XClipboard::connect()) vk::macos_standin::use_pasteboard(*clipboard);
  const int status = vk::app::run({.make_backend = vk::shell::make_gtk_backend});
  std::fflush(nullptr);
  std::_Exit(status);
}
