// Refuses to count as started when the application runs from a mounted volume: the refusal is
// reported to "lockdown_notify_ipc" as the operation's error.
#include "lockdown-macos/installed_checker.h"

#include "handlers/macos/macos_handlers.h"
#include "lockdown-ipc/client_manager.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::installed_checker";
constexpr std::string_view kNotInstalled =
    "Application is not running from a standard installation location (`/Applications`)";

class InstalledChecker final : public OperationHandler {
 public:
  explicit InstalledChecker(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    const auto installed = lockdown_macos::is_installed();
    if (!installed) co_return std::unexpected(CoreError::operation_failed(installed.error()));
    if (*installed) co_return co_await report_started(kTarget, operation.id());
    // The same mapping as every report: the refusal's delivery decides the run's result.
    const auto outcome = co_await lockdown_ipc::AsyncClientManager::notify_operation_failed(operation.id(),
                                                                                            std::string(kNotInstalled));
    if (!outcome) co_return std::unexpected(CoreError::ipc_error(outcome.error()));
    if (!outcome->is_success()) {
      VK_ERROR(kTarget, "notifier failed", tracing::debug_field("err", outcome->text));
      co_return std::unexpected(CoreError::internal_error(outcome->text.value_or("")));
    }
    co_return Outcome{};
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    co_return co_await report_stopped(kTarget, operation.id());
  }

 private:
  OperationDefinition definition_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_installed_checker(const OperationDefinition& definition) {
  return std::make_unique<InstalledChecker>(definition);
}

}  // namespace vk::lockdown_core::macos
