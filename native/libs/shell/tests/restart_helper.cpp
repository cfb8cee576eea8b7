// Restarts itself once through App::restart, guarded by the single-instance plugin. The first
// run leaves a descriptor open without close-on-exec, names it in the environment and prints
// "first <pid>"; the new run prints "second <pid> descriptor closed|open" once it holds the
// guard itself (a run that found the guard taken would have handed over and printed nothing).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/app.h"
#include "shell/headless.h"
#include "shell/plugins.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "same-arguments") != 0) return 4;
  const char* inherited = std::getenv("VK_RESTARTED_FD");
  // Checked before anything else opens a descriptor that could take the same number.
  const bool closed = inherited && ::fcntl(std::atoi(inherited), F_GETFD) == -1;
  if (!inherited) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ::setenv("VK_RESTARTED_FD", std::to_string(fd).c_str(), 1);
  }
  auto app = vk::shell::Builder()
                 .info({.identifier = "org.example.restart"})
                 .plugin(vk::shell::single_instance_plugin({}))
                 .setup([](vk::shell::App& app) -> std::expected<void, std::string> { app.restart(); })
                 .build(std::make_shared<vk::shell::HeadlessBackend>());
  if (!app) return 5;
  if (inherited) {
    std::printf("second %d descriptor %s\n", ::getpid(), closed ? "closed" : "open");
    return 0;
  }
  std::printf("first %d\n", ::getpid());
  (void)(*app)->run();
  return 6;
}
