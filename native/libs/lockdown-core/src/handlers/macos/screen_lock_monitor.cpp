// Turns a screen lock during the operation into a failed operation ("screen was locked").
#include "lockdown-macos/screen_lock_monitor.h"

#include "handlers/macos/macos_handlers.h"
#include "lockdown-ipc/client_manager.h"
#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::screen_lock_monitor";

using lockdown_macos::ScreenLocked;

class ScreenLockMonitor final : public OperationHandler {
 public:
  explicit ScreenLockMonitor(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    // Capacity 2: a burst of locks waits in the send tasks instead of growing a queue.
    auto [sender, receiver] = runtime::channel<ScreenLocked>(2);
    if (auto started = monitor_.start(std::move(sender)); !started) {
      co_return std::unexpected(CoreError::operation_failed(started.error()));
    }
    // The listener exists before the report, so a lock during the report is not lost.
    spawn_channel_listener(std::move(receiver), operation.id());
    co_return co_await report_started(kTarget, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    monitor_.stop();
    co_return co_await report_stopped(kTarget, operation.id());
  }

  // Reports the first lock of a run as a failure, then ends: a run reports at most one lock.
  static void spawn_channel_listener(runtime::Receiver<ScreenLocked> receiver, std::int64_t operation_id) {
    runtime::spawn_detached([](runtime::Receiver<ScreenLocked> receiver, std::int64_t id) -> asio::awaitable<void> {
      if (!co_await receiver.recv()) co_return;
      const auto sent = co_await lockdown_ipc::AsyncClientManager::notify_operation_failed(id, "screen was locked");
      if (!sent) VK_ERROR(kTarget, "notifier failed", tracing::debug_field("err", sent.error()));
    }(std::move(receiver), operation_id));
  }

 private:
  OperationDefinition definition_;
  lockdown_macos::ScreenLockMonitor monitor_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_screen_lock_monitor(const OperationDefinition& definition) {
  return std::make_unique<ScreenLockMonitor>(definition);
}

}  // namespace vk::lockdown_core::macos
