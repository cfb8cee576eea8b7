/*
 * Logs an execution result that failed or needs action, and writes nothing for other statuses.
 */
#include "lockdown-ipc/report_lines.h"

#include <variant>

namespace vk::lockdown_ipc {

void ReportLines::unsuccessful(std::string_view target, const ExecutionResult& result) {
  const std::int64_t id = result.operation_id;
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&result.status.value())) {
    // Errors and required actions are limited through separate members, so many of one kind do not
    // silence the other. Texts are clipped before logging.
    VK_ERROR_LIMITED(failed_, target, "execution failed", tracing::field("operation_id", id),
                     tracing::field("err", tracing::clipped(error->message)));
  } else if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&result.status.value())) {
    VK_WARN_LIMITED(action_required_, target, "action required", tracing::field("operation_id", id),
                    tracing::field("action", tracing::clipped(action->error.message())));
  }
}

}  // namespace vk::lockdown_ipc
