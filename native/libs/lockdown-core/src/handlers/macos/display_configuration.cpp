// Keeps only the main screen usable. The capture itself runs on the main thread in the bridge's
// display watcher; this handler asks for it on the display-configuration channel and reports
// Started only once the watcher has answered that the displays are captured.
#include "lockdown-shared/display_configuration_channel.h"

#include <fmt/format.h>

#include "handlers/macos/macos_handlers.h"
#include "runtime/time.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::display_configuration";

namespace channel = lockdown_shared::display_configuration_channel;

// Sends on the channel; with no watcher subscribed that fails with "channel closed".
Outcome send(channel::Message message) {
  const auto debug_form = tracing::debug_string(message);
  if (auto sent = channel::get_sender().send(std::move(message)); !sent) {
    VK_ERROR(kTarget, "send on display configuration channel failed",
             tracing::display_field("err", sent.error().to_string()), tracing::debug_field("msg", debug_form));
    return std::unexpected(CoreError::internal_error(sent.error().to_string()));
  }
  return {};
}

class DisplayConfiguration final : public OperationHandler {
 public:
  explicit DisplayConfiguration(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    channel::set_operation_id(operation.id());
    auto [capture, reply] = channel::Message::capture();
    if (auto sent = send(std::move(capture)); !sent) co_return sent;
    // Bounded: the executor holds this handler's lock meanwhile, so a stop waits for it too.
    constexpr auto limit = channel::kCaptureAnswerLimit;
    auto answered = co_await runtime::timeout(limit, reply.recv(), channel::capture_clock());
    if (!answered) {
      co_return std::unexpected(
          CoreError::operation_failed(fmt::format("display capture was not answered within {} s", limit.count())));
    }
    auto& captured = *answered;
    if (!captured) co_return std::unexpected(CoreError::operation_failed("display capture was not answered"));
    if (!*captured) co_return std::unexpected(CoreError::operation_failed(captured->error()));
    co_return co_await report_started(kTarget, operation.id());
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    if (auto sent = send(channel::Message::release()); !sent) co_return sent;
    co_return co_await report_stopped(kTarget, operation.id());
  }

 private:
  OperationDefinition definition_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_display_configuration(const OperationDefinition& definition) {
  return std::make_unique<DisplayConfiguration>(definition);
}

}  // namespace vk::lockdown_core::macos
