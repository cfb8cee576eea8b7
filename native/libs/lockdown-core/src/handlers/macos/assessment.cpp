// Apple's assessment mode for the exam. The handler only begins and ends the session; the
// session's own events, passed on by the listener, report the operation as Started, Stopped or
// failed.
#include "lockdown-macos/assessment_configuration.h"

#include "handlers/macos/macos_handlers.h"
#include "lockdown-ipc/client_manager.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::assessment";

using lockdown_macos::AssessmentConfiguration;
using lockdown_macos::AssessmentConfigurationMessage;
using Message = AssessmentConfigurationMessage;

class Assessment final : public OperationHandler {
 public:
  explicit Assessment(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    AssessmentConfiguration::set_operation_id(operation.id());
    auto lock = co_await mutex_.lock();
    auto& configuration = this->configuration();
    if (auto begun = configuration.begin(); !begun) co_return std::unexpected(CoreError::internal_error(begun.error()));
    co_return Outcome{};
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation&) override {
    auto lock = co_await mutex_.lock();
    configuration().end();
    co_return Outcome{};
  }

  // Reports each session event to "lockdown_notify_ipc" until the channel closes.
  static void spawn_channel_listener(runtime::Receiver<Message> receiver) {
    runtime::spawn_detached([](runtime::Receiver<Message> receiver) -> asio::awaitable<void> {
      while (auto message = co_await receiver.recv()) {
        const auto sent = co_await notify(std::move(*message));
        // An error answer of the notification endpoint is not ours to handle.
        if (!sent) VK_ERROR(kTarget, "failed to send notifier message", tracing::field("err", sent.error().message()));
      }
    }(std::move(receiver)));
  }

 private:
  static asio::awaitable<lockdown_ipc::IpcOutcome> notify(Message message) {
    using lockdown_ipc::AsyncClientManager;
    switch (message.kind) {
      case Message::Kind::DidBegin:
        co_return co_await AsyncClientManager::notify_operation_started(message.operation_id);
      case Message::Kind::DidEnd: co_return co_await AsyncClientManager::notify_operation_stopped(message.operation_id);
      case Message::Kind::Error: break;
    }
    co_return co_await AsyncClientManager::notify_operation_failed(message.operation_id, std::move(message.text));
  }

  // The session and its listener, made on the first call, which runs on the runtime the
  // delegate's events are then handed to.
  AssessmentConfiguration& configuration() {
    if (!configuration_) {
      // Capacity 2 bounds what waits between the delegate and the notification endpoint.
      auto [sender, receiver] = runtime::channel<Message>(2);
      configuration_.emplace(AssessmentConfiguration::create(std::move(sender), runtime::Runtime::current()));
      spawn_channel_listener(std::move(receiver));
    }
    return *configuration_;
  }

  OperationDefinition definition_;
  runtime::AsyncMutex mutex_;
  std::optional<AssessmentConfiguration> configuration_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_assessment(const OperationDefinition& definition) {
  return std::make_unique<Assessment>(definition);
}

}  // namespace vk::lockdown_core::macos
