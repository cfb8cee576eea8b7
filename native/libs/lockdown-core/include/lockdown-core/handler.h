#pragma once

// The interface of one lockdown measure, the shared form in which the executor holds it, and the
// way a measure reports its state to "lockdown_notify_ipc".

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lockdown-core/error.h"
#include "lockdown-core/records.h"
#include "runtime/sync.h"

namespace vk::lockdown_core {

// The executor's table of definitions, keyed by definition name.
using DefinitionsByName = std::unordered_map<std::string, OperationDefinition>;

using Outcome = std::expected<void, CoreError>;

// One lockdown measure. The executor calls it only while holding its SharedHandler's mutex, so
// calls never overlap and a handler may keep state without locks of its own. The operation (and
// the definitions) passed by reference stay alive until the call completes.
class OperationHandler {
 public:
  virtual ~OperationHandler() = default;

  // Applies the measure; reports Started when it is in force.
  virtual asio::awaitable<Outcome> run(const ApplicableOperation& operation) = 0;
  // Lifts the measure; reports Stopped. By default it only reports. A stop that lifted its
  // measure but could not report it fails with a lost report (CoreError::is_lost_report); any
  // other failure leaves the measure possibly in force.
  virtual asio::awaitable<Outcome> stop(const ApplicableOperation& operation);
  // The operation that puts back what `operation` changes, built before it runs. By default
  // there is none.
  virtual asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation, const DefinitionsByName& definitions);
};

// A handler as the executor shares it between requests and tasks: every call holds `mutex`.
struct SharedHandler {
  explicit SharedHandler(std::unique_ptr<OperationHandler> h) : handler(std::move(h)) {}
  runtime::AsyncMutex mutex;
  std::unique_ptr<OperationHandler> handler;
};

// The last step of a handler's run (Started) or stop (Stopped): the report to
// "lockdown_notify_ipc" through the process-wide client cache. An unreachable endpoint or a
// failed exchange gives CoreError IpcError; an error reply is logged as "notifier failed" under
// the handler's `target` and gives InternalError with the reply's text. Both are marked as a lost
// report.
asio::awaitable<Outcome> report_started(std::string_view target, std::int64_t operation_id);
asio::awaitable<Outcome> report_stopped(std::string_view target, std::int64_t operation_id);

}  // namespace vk::lockdown_core
