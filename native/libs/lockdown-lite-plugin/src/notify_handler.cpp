#include "lockdown-lite-plugin/notify_handler.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lockdown-ipc/client_manager.h"
#include "shell/app.h"
#include "tracing/debug.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::lockdown_lite_plugin {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::ExecutionResult;
using lockdown_ipc::ExecutionStatus;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;

constexpr std::string_view kTarget = "lockdown_lite_plugin::handler";
constexpr std::string_view kLockdownStarted = "lockdown_started";
constexpr std::string_view kLockdownStopped = "lockdown_stopped";

// A request's JSON form as an event payload.
std::expected<shell::Json, std::string> payload_of(const IpcRequest& request) {
  auto text = request.to_json();
  if (!text) return std::unexpected(text.error());
  return shell::Json::parse(*text);
}

// The text a failure carries: the error's, or the processes an action required names.
std::size_t text_bytes(const ExecutionResult& result) {
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&result.status.value())) return error->message.size();
  if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&result.status.value())) {
    const auto* killing = std::get_if<lockdown_shared::ActionRequiredError::ManualProcessKillingRequired>(
        &action->error.value());
    return killing ? killing->processes.size() : 0;
  }
  return 0;
}

template <class Set>
std::string sorted_ids(const Set& set) {
  std::vector<std::int64_t> ids(set.begin(), set.end());
  std::ranges::sort(ids);
  return fmt::format("{{{}}}", fmt::join(ids, ", "));
}

}  // namespace

std::size_t NotifyHandler::operation_count() const {
  std::lock_guard lock(mutex_);
  return count_locked();
}

std::size_t NotifyHandler::count_locked() const {
  return pending_operations_.size() + running_operations_.size() + failed_operations_.size();
}

std::string NotifyHandler::debug() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failed;
  for (const auto& result : failed_operations_) failed.push_back(tracing::debug_string(result));
  std::ranges::sort(failed);
  return fmt::format("NotifyHandler {{ pending_operations: {}, running_operations: {}, failed_operations: {{{}}} }}",
                     sorted_ids(pending_operations_), sorted_ids(running_operations_), fmt::join(failed, ", "));
}

asio::awaitable<NotifyHandler::Reply> NotifyHandler::handle_request(IpcRequest request) {
  // Any local program may send requests: what they carry is logged cut short.
  auto span = VK_INFO_SPAN(kTarget, "handle_request", tracing::debug_field("self", tracing::clipped(debug())),
                           tracing::debug_field("request", tracing::clipped(tracing::debug_string(request))));
  auto entered = span.enter();
  VK_DEBUG(kTarget, "notify handler received request",
           tracing::debug_field("request", tracing::clipped(tracing::debug_string(request))));
  if (const auto* run = std::get_if<IpcRequest::RunOperation>(&request.value())) {
    const std::int64_t id = run->operation.id();
    co_return co_await announce(request, id);
  }
  if (const auto* notify = std::get_if<IpcRequest::Notify>(&request.value())) co_return report(notify->result);
  if (const auto* abort_request = std::get_if<IpcRequest::Abort>(&request.value()))
    co_return abort(abort_request->reason);
  co_return IpcReply::success();
}

asio::awaitable<NotifyHandler::Reply> NotifyHandler::announce(const IpcRequest& request, std::int64_t operation_id) {
  if (operation_id < 0)
    VK_WARN_LIMITED(lines_.rollback_announced, kTarget,
                    "rollback operations aren't supposed to run directly from frontend");
  auto announcing = co_await announcing_.lock();
  bool starting = false;
  {
    std::lock_guard lock(mutex_);
    // A new start: failures left from before it (a display abort reported before any display
    // operation ran) must not spoil its outcome.
    if (pending_operations_.empty()) clear_failures_locked();
    starting = count_locked() == 0;
  }
  if (starting) {
    if (auto signalled = co_await signal_lockdown_starting(); !signalled) {
      auto payload = payload_of(request);
      if (!payload) co_return std::unexpected(IpcError::serialization(payload.error()));
      if (auto emitted = emit(kCriticalLockdownErrorEvent, *payload); !emitted) {
        co_return std::unexpected(IpcError::serialization(emitted.error()));
      }
    }
  }
  std::lock_guard lock(mutex_);
  pending_operations_.insert(operation_id);
  stop_signalled_ = false;
  co_return IpcReply::success();
}

NotifyHandler::Reply NotifyHandler::report(const ExecutionResult& result) {
  const std::int64_t id = result.operation_id;
  std::lock_guard lock(mutex_);
  // Whether the report ends a start: then its outcome is evaluated.
  bool evaluate = false;
  const auto& status = result.status.value();
  if (std::holds_alternative<ExecutionStatus::Started>(status)) {
    pending_operations_.erase(id);
    VK_INFO_LIMITED(lines_.started, kTarget, "operation started", tracing::field("operation_id", id));
    if (id > 0) {
      running_operations_.insert(id);
      stop_signalled_ = false;
    }
    evaluate = pending_operations_.empty() && id > 0;
  } else if (std::holds_alternative<ExecutionStatus::Stopped>(status)) {
    running_operations_.erase(id);
    VK_INFO_LIMITED(lines_.stopped, kTarget, "operation stopped", tracing::field("operation_id", id),
                    tracing::field("remaining_count", running_operations_.size()));
    // Once per stop: a report sent again, or one of an operation that is no longer tracked,
    // finds the stop already signalled.
    if (count_locked() == 0 && !stop_signalled_) {
      VK_INFO_LIMITED(lines_.lockdown_stopped, kTarget, "signaling that lockdown has stopped");
      stop_signalled_ = true;
      if (auto emitted = emit(kLockdownStopped, nullptr); !emitted) {
        VK_ERROR_LIMITED(lines_.emit_failed, kTarget, "failed to emit lockdown stopped event",
                         tracing::field("err", emitted.error()));
      }
    }
  } else if (std::holds_alternative<ExecutionStatus::Error>(status)) {
    lines_.reports.unsuccessful(kTarget, result);
    // A roll-back the executor runs while it stops an operation is never announced: its failure
    // belongs to no start, and kept it would hold lockdown_stopped back until the next start.
    if (id > 0 || pending_operations_.contains(id)) {
      keep_failure_locked(result);
      pending_operations_.erase(id);
      evaluate = pending_operations_.empty() && id > 0;
    }
  } else if (std::holds_alternative<ExecutionStatus::ActionRequired>(status)) {
    lines_.reports.unsuccessful(kTarget, result);
    keep_failure_locked(result);
    pending_operations_.erase(id);
    evaluate = pending_operations_.empty();
  }
  if (evaluate) {
    if (auto outcome = all_operations_started_or_failed(); !outcome) return std::unexpected(outcome.error());
  }
  return IpcReply::success();
}

void NotifyHandler::keep_failure_locked(const ExecutionResult& result) {
  const std::size_t bytes = text_bytes(result);
  const bool within_bounds = failed_operations_.size() < kMaxFailedOperations &&
                             failed_text_bytes_ + bytes <= kMaxFailedTextBytes;
  const auto same_kind = [&result](const ExecutionResult& kept) {
    return kept.status.value().index() == result.status.value().index();
  };
  if (!within_bounds && std::ranges::any_of(failed_operations_, same_kind)) return;
  if (failed_operations_.insert(result).second) failed_text_bytes_ += bytes;
}

void NotifyHandler::clear_failures_locked() {
  failed_operations_.clear();
  failed_text_bytes_ = 0;
}

NotifyHandler::Reply NotifyHandler::abort(const std::string& reason) {
  if (auto emitted = emit(kAbortEvent, reason); !emitted)
    return std::unexpected(IpcError::serialization(emitted.error()));
  return IpcReply::success();
}

std::expected<void, IpcError> NotifyHandler::all_operations_started_or_failed() {
  if (failed_operations_.empty()) {
    VK_INFO_LIMITED(lines_.lockdown_started, kTarget, "signaling that lockdown has started");
    if (auto emitted = emit(kLockdownStarted, nullptr); !emitted) {
      VK_ERROR_LIMITED(lines_.emit_failed, kTarget, "failed to emit lockdown started event",
                       tracing::field("err", emitted.error()));
    }
    return {};
  }
  const ExecutionResult* error = nullptr;
  const ExecutionResult* action = nullptr;
  for (const auto& result : failed_operations_) {
    if (!error && std::holds_alternative<ExecutionStatus::Error>(result.status.value())) error = &result;
    if (!action && std::holds_alternative<ExecutionStatus::ActionRequired>(result.status.value())) action = &result;
  }
  // Copied out before the set is cleared.
  const std::optional<ExecutionResult> reported = error    ? std::optional(*error)
                                                  : action ? std::optional(*action)
                                                           : std::nullopt;
  clear_failures_locked();
  if (!reported) {
    VK_WARN_LIMITED(lines_.no_errors_found, kTarget, "no errors found despite `failed_operations` not being empty?");
    return {};
  }
  const std::string_view event = error ? kCriticalLockdownErrorEvent : kActionRequiredErrorEvent;
  auto payload = payload_of(IpcRequest::Notify{*reported});
  if (!payload) return std::unexpected(IpcError::serialization(payload.error()));
  if (auto emitted = emit(event, *payload); !emitted) return std::unexpected(IpcError::serialization(emitted.error()));
  // The operations that started stay tracked: they remain in force until they are stopped, and
  // lockdown_stopped follows when the last of them stops.
  return {};
}

asio::awaitable<std::expected<void, IpcError>> NotifyHandler::signal_lockdown_starting() {
  auto reply = co_await AsyncClientManager::signal_lockdown_starting();
  if (!reply) {
    VK_ERROR_LIMITED(lines_.signal_failed, kTarget, "failed to signal lockdown-lite handler that lockdown started",
                     tracing::field("err", tracing::clipped(reply.error().message())));
    co_return std::unexpected(reply.error());
  }
  if (!reply->is_success()) {
    VK_ERROR_LIMITED(lines_.signal_refused, kTarget, "failed to handle lockdown started",
                     tracing::debug_field("err", tracing::clipped(tracing::debug_string(reply->text))));
    co_return std::unexpected(IpcError::request_handling(reply->text.value_or("")));
  }
  co_return std::expected<void, IpcError>{};
}

std::expected<void, std::string> NotifyHandler::emit(std::string_view event, const shell::Json& payload) {
  const auto app = app_.lock();
  if (!app) return std::unexpected(std::string("the application has ended"));
  if (auto emitted = app->emit(event, payload); !emitted) return std::unexpected(emitted.error().message());
  return {};
}

}  // namespace vk::lockdown_lite_plugin
