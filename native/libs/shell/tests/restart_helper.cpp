// Restarts itself once through App::restart. The first run leaves a descriptor open without
// close-on-exec and names it in the environment; the second run exits 0 only when that
// descriptor is closed and its arguments are the same.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/app.h"
#include "shell/headless.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "same-arguments") != 0) return 4;
  if (const char* stage = std::getenv("VK_RESTARTED_FD")) {
    return ::fcntl(std::atoi(stage), F_GETFD) == -1 ? 0 : 3;
  }
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ::setenv("VK_RESTARTED_FD", std::to_string(fd).c_str(), 1);
  auto app = vk::shell::Builder()
                 .setup([](vk::shell::App& app) -> std::expected<void, std::string> { app.restart(); })
                 .build(std::make_shared<vk::shell::HeadlessBackend>());
  if (!app) return 5;
  (void)(*app)->run();
  return 6;
}
