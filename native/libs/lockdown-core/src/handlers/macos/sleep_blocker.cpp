// Keeps the machine awake with a caffeinate child from run to stop.
#include "lockdown-macos/sleep_blocker.h"

#include <asio/this_coro.hpp>

#include "handlers/macos/macos_handlers.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::sleep_blocker";

class SleepBlocker final : public OperationHandler {
 public:
  explicit SleepBlocker(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    auto started = lockdown_macos::SleepBlocker::block(co_await asio::this_coro::executor);
    if (!started) co_return std::unexpected(CoreError::operation_failed(started.error().message()));
    // A second run ends the child of the first, so that no caffeinate outlives its operation.
    if (blocker_) {
      if (const auto ended = co_await blocker_->end(); !ended) {
        VK_WARN(kTarget, "failed to end the previous caffeinate", tracing::field("err", ended.error()));
      }
    }
    blocker_.emplace(std::move(*started));
    co_return co_await report_started(kTarget, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    // The handler holds no child afterwards, whatever the kill gives.
    auto blocker = std::exchange(blocker_, std::nullopt);
    if (blocker) {
      if (const auto ended = co_await blocker->end(); !ended) {
        co_return std::unexpected(CoreError::operation_failed(ended.error()));
      }
    }
    co_return co_await report_stopped(kTarget, operation.id());
  }

 private:
  OperationDefinition definition_;
  std::optional<lockdown_macos::SleepBlocker> blocker_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_sleep_blocker(const OperationDefinition& definition) {
  return std::make_unique<SleepBlocker>(definition);
}

}  // namespace vk::lockdown_core::macos
