// Start-up placeholder: starts the asynchronous runtime, logs that it runs and exits.

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace {

// Writes each event's message to standard error until the logger service exists.
class StderrLayer final : public vk::tracing::Layer {
 public:
  void on_event(const vk::tracing::Event& event) override {
    fmt::print(stderr, "{}: {}\n", event.target, event.message);
  }
};

asio::awaitable<void> run(std::size_t workers) {
  VK_INFO("app_lib", "vornekal starting", vk::tracing::field("workers", workers));
  co_return;
}

}  // namespace

int main() {
  vk::runtime::ignore_broken_pipe();
  (void)vk::tracing::install_global(
      vk::tracing::Subscriber().with(std::make_shared<StderrLayer>(), vk::tracing::LevelFilter::info));
  vk::runtime::Runtime runtime;
  runtime.block_on(run(runtime.worker_count()));
  return 0;
}
