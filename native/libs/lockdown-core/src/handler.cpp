/*
 * Sends notices that operations started or stopped through AsyncClientManager and turns the
 * replies into an Outcome. The two report functions share one conversion, while
 * OperationHandler::stop() checks its reply itself.
 */
#include "lockdown-core/handler.h"

#include "lockdown-ipc/client_manager.h"
#include "protocol-client/debug_form.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::IpcOutcome;

// Folds two failures into one error path: no usable reply at all, and a reply that reports
// failure. Both are marked with lost_report(), so the caller can tell that the notice did not get
// through.
Outcome reported(std::string_view target, const IpcOutcome& outcome) {
  if (!outcome) return std::unexpected(CoreError::ipc_error(outcome.error()).lost_report());
  if (!outcome->is_success()) {
    VK_ERROR(target, "notifier failed", tracing::debug_field("err", outcome->text));
    return std::unexpected(CoreError::internal_error(outcome->text.value_or("")).lost_report());
  }
  return {};
}

}  // namespace

asio::awaitable<Outcome> report_started(std::string_view target, std::int64_t operation_id) {
  co_return reported(target, co_await AsyncClientManager::notify_operation_started(operation_id));
}

asio::awaitable<Outcome> report_stopped(std::string_view target, std::int64_t operation_id) {
  co_return reported(target, co_await AsyncClientManager::notify_operation_stopped(operation_id));
}

// Differs from report_stopped() in its failure case: it logs the whole operation and returns
// operation_failed where reported() would return internal_error. A failed reply without text
// yields an empty message.
asio::awaitable<Outcome> OperationHandler::stop(const ApplicableOperation& operation) {
  // There is nothing to lift: whatever fails here is the report.
  const auto outcome = co_await AsyncClientManager::notify_operation_stopped(operation.id());
  if (!outcome) co_return std::unexpected(CoreError::ipc_error(outcome.error()).lost_report());
  if (!outcome->is_success()) {
    VK_ERROR("lockdown_core::handler", "failed to stop operation", tracing::debug_field("err", outcome->text),
             tracing::debug_field("operation", protocol::debug_form(operation)));
    co_return std::unexpected(CoreError::operation_failed(outcome->text.value_or("")).lost_report());
  }
  co_return Outcome{};
}

asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>>
OperationHandler::create_rollback_operation(const ApplicableOperation&, const DefinitionsByName&) {
  // An empty optional inside a successful result means there is nothing to roll back, which is
  // distinct from an error.
  co_return std::nullopt;
}

}  // namespace vk::lockdown_core
