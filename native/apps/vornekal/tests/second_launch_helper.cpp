// A second launch of the application on the headless back end: with an instance already
// running in the same runtime directory, start-up hands this launch's arguments over and ends.

#include "startup.h"
#include "runtime/runtime.h"
#include "shell/headless.h"

int main() {
  vk::runtime::Runtime runtime(1);
  const auto entered = runtime.enter();
  const auto app = vk::app::build({.make_backend = [] { return std::make_shared<vk::shell::HeadlessBackend>(); }});
  return app ? 2 : 3;  // start-up went on: no instance was running
}
