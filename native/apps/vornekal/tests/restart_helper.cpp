// Runs the application on the headless back end and calls its `restart` command from the main
// page right after start-up, while its tasks still open descriptors. The first run keeps a
// descriptor open without close-on-exec; the run that follows the restart (a child of the first)
// reports its arguments and every descriptor open above standard error, then starts the
// application once more, which takes the single-instance lock that the first run released.
// Output lines: "first: [arg]...", "second: [arg]... | descriptors: <fd>...", "started again".

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "startup.h"
#include "lockdown-ipc/endpoint.h"
#include "offline_diagnostics.h"
#include "runtime/runtime.h"
#include "shell/headless.h"

namespace {

std::string open_descriptors_above_standard_error() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return " unreadable";
  const int own = ::dirfd(dir);
  while (const auto* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != own) list += " " + std::to_string(fd);
  }
  ::closedir(dir);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += "[" + std::string(argv[i]) + "]";
  const bool restarted = std::getenv("VK_RESTARTED") != nullptr;
  if (restarted) {
    std::printf("second: %s | descriptors:%s\n", args.c_str(), open_descriptors_above_standard_error().c_str());
  } else {
    ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ::setenv("VK_RESTARTED", "1", 1);
    std::printf("first: %s\n", args.c_str());
  }
  std::fflush(stdout);

  vk::runtime::Runtime runtime(2);
  const auto entered = runtime.enter();
  const std::filesystem::path ipc = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "ipc";
  vk::lockdown_ipc::set_socket_directory(ipc);
  vk::app::testing::keep_diagnostics_offline();
  const auto backend = std::make_shared<vk::shell::HeadlessBackend>();
  const auto app = vk::app::build({.make_backend = [backend] { return backend; }});
  if (!app->start()) return 3;
  backend->pump();
  if (restarted) {
    std::puts("started again");
    return 0;
  }
  (void)backend->invoke("main", "restart");
  return 4;  // the restart returned
}
