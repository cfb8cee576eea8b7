/*
 * Tracks the operations of a lockdown from announcement to stop and emits application events about
 * the lockdown as a whole. A run request is announced and its id waits in the pending set; reports
 * then move ids on, and the one that empties the set can trigger the evaluation, which emits
 * either a started event or an error. The stopped event follows once nothing is tracked any more.
 * The sets and flags share one mutex, which the methods ending in _locked and the evaluation
 * expect to be held already, while a separate async lock keeps announcements in sequence.
 */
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
using lockdown_shared::ActionRequiredError;
using ManualProcessKillingRequired = ActionRequiredError::ManualProcessKillingRequired;

constexpr std::string_view kTarget = "lockdown_lite_plugin::handler";
constexpr std::string_view kLockdownStarted = "lockdown_started";
constexpr std::string_view kLockdownStopped = "lockdown_stopped";

// A request's JSON form as an event payload.
std::expected<shell::Json, std::string> payload_of(const IpcRequest& request) {
  // The request goes through its JSON text and is parsed back into a value. A failure comes back
  // as plain text, which both callers wrap in IpcError::serialization.
  auto text = request.to_json();
  if (!text) return std::unexpected(text.error());
  return shell::Json::parse(*text);
}

// The text a failure carries: the error's, or the processes an action required names.
std::size_t text_bytes(const ExecutionResult& result) {
  // keep_failure_locked adds this number to its running total, so it has to measure the full text,
  // not the clipped one.
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&result.status.value())) return error->message.size();
  if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&result.status.value())) {
    const auto* killing = std::get_if<ManualProcessKillingRequired>(&action->error.value());
    return killing ? killing->processes.size() : 0;
  }
  return 0;
}

// `result` with its text cut short as a log line holds it: what the page and the log are shown of
// a text that any local program may have chosen.
ExecutionResult clipped(const ExecutionResult& result) {
  const auto& status = result.status.value();
  if (const auto* error = std::get_if<ExecutionStatus::Error>(&status))
    return {result.operation_id, ExecutionStatus::Error{tracing::clipped(error->message)}};
  if (const auto* action = std::get_if<ExecutionStatus::ActionRequired>(&status)) {
    if (const auto* killing = std::get_if<ManualProcessKillingRequired>(&action->error.value())) {
      const ActionRequiredError shortened{ManualProcessKillingRequired{tracing::clipped(killing->processes)}};
      return {result.operation_id, ExecutionStatus::ActionRequired{shortened}};
    }
  }
  // Statuses without text, and required actions other than killing processes by hand, are returned
  // unchanged.
  return result;
}

// Up to kShownMembers members of `set` in its own order, and its size when there are more:
// "{3, 1, … (100000 in all)}". The cost stays the same however many members the set holds.
template <class Set, class Show>
std::string shown_members(const Set& set, Show show) {
  std::vector<std::string> shown;
  for (const auto& member : set) {
    if (shown.size() == kShownMembers) break;
    shown.push_back(show(member));
  }
  // The comparison runs before the extra entry is added, so a set that fits completely gets no
  // ellipsis, and an empty one prints as "{}".
  if (set.size() > shown.size()) shown.push_back(fmt::format("… ({} in all)", set.size()));
  return fmt::format("{{{}}}", fmt::join(shown, ", "));
}

}  // namespace

std::size_t NotifyHandler::operation_count() const {
  std::lock_guard lock(mutex_);
  return count_locked();
}

// Kept failures count as well, so the lockdown is not considered over while a failure still awaits
// evaluation.
std::size_t NotifyHandler::count_locked() const {
  return pending_operations_.size() + running_operations_.size() + failed_operations_.size();
}

// Takes the mutex itself, so it must not be called by code that already holds it; handle_request
// calls it before any branch locks.
std::string NotifyHandler::debug() const {
  const auto id = [](std::int64_t id) { return std::to_string(id); };
  const auto result = [](const ExecutionResult& result) { return tracing::debug_string(clipped(result)); };
  std::lock_guard lock(mutex_);
  return fmt::format("NotifyHandler {{ pending_operations: {}, running_operations: {}, failed_operations: {} }}",
                     shown_members(pending_operations_, id), shown_members(running_operations_, id),
                     shown_members(failed_operations_, result));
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
    // announce takes the request by reference. That holds across its suspensions because the
    // request is a by-value parameter in this coroutine's frame, which waits here until announce
    // is done.
    co_return co_await announce(request, id);
  }
  if (const auto* notify = std::get_if<IpcRequest::Notify>(&request.value())) co_return report(notify->result);
  if (const auto* abort_request = std::get_if<IpcRequest::Abort>(&request.value()))
    co_return abort(abort_request->reason);
  // Other kinds of request need nothing from this handler and are answered with success.
  co_return IpcReply::success();
}

asio::awaitable<NotifyHandler::Reply> NotifyHandler::announce(const IpcRequest& request, std::int64_t operation_id) {
  // This only warns: an operation with a negative id is still tracked as pending below.
  if (operation_id < 0)
    VK_WARN_LIMITED(lines_.rollback_announced, kTarget,
                    "rollback operations aren't supposed to run directly from frontend");
  // Held across the await below until the id is inserted. Without it, two announcements arriving
  // together could both find nothing tracked and both signal a start. mutex_ cannot do this job,
  // as it is released before the coroutine suspends.
  auto announcing = co_await announcing_.lock();
  bool starting = false;
  {
    std::lock_guard lock(mutex_);
    // A new start: failures left from before it (a display abort reported before any display
    // operation ran) must not spoil its outcome, and its own lockdown error is still to come.
    if (pending_operations_.empty()) {
      clear_failures_locked();
      error_reported_ = false;
    }
    // Operations still running from an earlier start prevent a second signal: with 1 running and
    // nothing pending, announcing 2 clears old failures and the error flag, but the count is 1, so
    // starting stays false.
    starting = count_locked() == 0;
  }
  if (starting) {
    // A failed signal does not stop the operation: the error event carries the request itself, and
    // the id is registered below all the same. Only when that event cannot be built or emitted
    // does announce return early, leaving the id untracked.
    if (auto signalled = co_await signal_lockdown_starting(); !signalled) {
      auto payload = payload_of(request);
      if (!payload) co_return std::unexpected(IpcError::serialization(payload.error()));
      std::lock_guard lock(mutex_);
      if (auto emitted = emit_error_locked(kCriticalLockdownErrorEvent, *payload); !emitted) {
        co_return std::unexpected(IpcError::serialization(emitted.error()));
      }
    }
  }
  std::lock_guard lock(mutex_);
  pending_operations_.insert(operation_id);
  // Unlike the pending entry, this one outlives a start or a failure, so that a later stop of the
  // operation is still recognised.
  announced_operations_.insert(operation_id);
  stop_signalled_ = false;
  co_return IpcReply::success();
}

// Decides whether a report still matters. Say 5 is announced: its first Started counts, a second
// does not because 5 has left the pending set, and a Stopped counts only after 5 has left it. A
// failure counts while 5 is pending or running, so an operation can also fail after it started.
bool NotifyHandler::counts_locked(const ExecutionResult& result) const {
  const std::int64_t id = result.operation_id;
  const auto& status = result.status.value();
  if (std::holds_alternative<ExecutionStatus::Started>(status)) return pending_operations_.contains(id);
  // A stop while no lockdown is tracked at all (a handler served anew while the executor still held
  // one) ends that lockdown, once.
  if (std::holds_alternative<ExecutionStatus::Stopped>(status))
    return (announced_operations_.contains(id) && !pending_operations_.contains(id)) ||
           (announced_operations_.empty() && !stop_signalled_);
  return pending_operations_.contains(id) || running_operations_.contains(id);
}

// Holds the mutex from the check to the evaluation, so no other report can slip in between.
// Suppose 1 and 2 are pending: Started(1) leaves 2 waiting, then Error(2) empties the set and the
// error event goes out. 1 stays in the running set, and Stopped(1) brings the count to zero and
// emits lockdown_stopped.
NotifyHandler::Reply NotifyHandler::report(const ExecutionResult& result) {
  const std::int64_t id = result.operation_id;
  std::lock_guard lock(mutex_);
  if (!counts_locked(result)) {
    VK_INFO_LIMITED(lines_.not_awaited, kTarget, "ignored a report of an operation the lockdown does not wait for",
                    tracing::field("operation_id", id),
                    tracing::debug_field("status", tracing::debug_string(clipped(result).status)));
    return IpcReply::success();
  }
  // Whether the report ends a start: then its outcome is evaluated.
  bool evaluate = false;
  const auto& status = result.status.value();
  if (std::holds_alternative<ExecutionStatus::Started>(status)) {
    pending_operations_.erase(id);
    VK_INFO_LIMITED(lines_.started, kTarget, "operation started", tracing::field("operation_id", id));
    // Only positive ids enter the running set or have their start evaluated; others merely leave
    // the pending set.
    if (id > 0) running_operations_.insert(id);
    evaluate = pending_operations_.empty() && id > 0;
  } else if (std::holds_alternative<ExecutionStatus::Stopped>(status)) {
    running_operations_.erase(id);
    announced_operations_.erase(id);
    VK_INFO_LIMITED(lines_.stopped, kTarget, "operation stopped", tracing::field("operation_id", id),
                    tracing::field("remaining_count", running_operations_.size()));
    if (count_locked() == 0) {
      VK_INFO_LIMITED(lines_.lockdown_stopped, kTarget, "signaling that lockdown has stopped");
      // The lockdown is over: a report of its operations from now on is a stale one.
      announced_operations_.clear();
      // Makes further stop reports count for nothing until the next announcement resets the flag,
      // so the stopped event is not repeated.
      stop_signalled_ = true;
      if (auto emitted = emit(kLockdownStopped, nullptr); !emitted) {
        VK_ERROR_LIMITED(lines_.emit_failed, kTarget, "failed to emit lockdown stopped event",
                         tracing::field("err", emitted.error()));
      }
    }
  } else if (std::holds_alternative<ExecutionStatus::Error>(status)) {
    lines_.reports.unsuccessful(kTarget, result);
    // Must come before the evaluation, which reads the kept failures to choose between the started
    // event and an error. The id is not taken out of the running set, so an operation that fails
    // while running is tracked until its stop.
    keep_failure_locked(result);
    pending_operations_.erase(id);
    evaluate = pending_operations_.empty() && id > 0;
  } else if (std::holds_alternative<ExecutionStatus::ActionRequired>(status)) {
    lines_.reports.unsuccessful(kTarget, result);
    keep_failure_locked(result);
    pending_operations_.erase(id);
    // Unlike the error branch, this has no condition on the sign of the id.
    evaluate = pending_operations_.empty();
  }
  if (evaluate) {
    if (auto outcome = all_operations_started_or_failed(); !outcome) return std::unexpected(outcome.error());
  }
  return IpcReply::success();
}

// Bounds the memory that failures can take up, yet keeps the first of each status kind even beyond
// the limits, because the evaluation needs to know that the kind occurred. The byte total can
// therefore exceed kMaxFailedTextBytes.
void NotifyHandler::keep_failure_locked(const ExecutionResult& result) {
  const std::size_t bytes = text_bytes(result);
  const bool within_bounds = failed_operations_.size() < kMaxFailedOperations &&
                             failed_text_bytes_ + bytes <= kMaxFailedTextBytes;
  const auto same_kind = [&result](const ExecutionResult& kept) {
    return kept.status.value().index() == result.status.value().index();
  };
  if (!within_bounds && std::ranges::any_of(failed_operations_, same_kind)) return;
  // A duplicate is not inserted and must not be counted, or the total would drift away from what
  // the set holds.
  if (failed_operations_.insert(result).second) failed_text_bytes_ += bytes;
}

void NotifyHandler::clear_failures_locked() {
  failed_operations_.clear();
  failed_text_bytes_ = 0;
}

// Turns a lost report into a failure, so that the start does not wait for it forever. If
// Started(3) is lost, 3 is reported as an Error, leaves the pending set and lets the evaluation
// run. Reports that were failures already are passed on unchanged.
void NotifyHandler::take_undelivered(const ExecutionResult& result, const IpcError& error) {
  const auto& status = result.status.value();
  const bool failure = std::holds_alternative<ExecutionStatus::Error>(status) ||
                       std::holds_alternative<ExecutionStatus::ActionRequired>(status);
  const ExecutionResult failed =
      failure ? result
              : ExecutionResult{
                    result.operation_id,
                    ExecutionStatus::Error{fmt::format(
                        "the {} report of the operation was not delivered: {}",
                        std::holds_alternative<ExecutionStatus::Started>(status) ? "start" : "stop", error.message())}};
  if (auto taken = report(failed); !taken) {
    VK_ERROR_LIMITED(lines_.undelivered_failed, kTarget, "failed to report an undelivered report",
                     tracing::field("err", taken.error().message()));
  }
}

// Only emits the event and changes none of the sets: the operations stay tracked until their own
// reports arrive. If an error of this start has already gone out, the abort event is dropped,
// though the reply is still success.
NotifyHandler::Reply NotifyHandler::abort(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (announced_operations_.empty()) {
    VK_WARN_LIMITED(lines_.abort_without_lockdown, kTarget, "ignored an abort while no lockdown is tracked",
                    tracing::field("reason", tracing::clipped(reason)));
    return IpcReply::success();
  }
  if (auto emitted = emit_error_locked(kAbortEvent, tracing::clipped(reason)); !emitted)
    return std::unexpected(IpcError::serialization(emitted.error()));
  return IpcReply::success();
}

// Called with mutex_ held, once nothing is pending. One event covers the whole start: an Error
// takes precedence over an ActionRequired, and among several of a kind the first in the set's
// order is used.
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
  // Clearing lets the count drop to zero later; failures left in the set would hold back
  // lockdown_stopped.
  clear_failures_locked();
  if (!reported) {
    VK_WARN_LIMITED(lines_.no_errors_found, kTarget, "no errors found despite `failed_operations` not being empty?");
    return {};
  }
  const std::string_view event = error ? kCriticalLockdownErrorEvent : kActionRequiredErrorEvent;
  auto payload = payload_of(IpcRequest::Notify{clipped(*reported)});
  if (!payload) return std::unexpected(IpcError::serialization(payload.error()));
  if (auto emitted = emit_error_locked(event, *payload); !emitted)
    return std::unexpected(IpcError::serialization(emitted.error()));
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
  // The call can succeed and still carry a refusal, which becomes a request_handling error with
  // the reply's text, or an empty one if it has none.
  if (!reply->is_success()) {
    VK_ERROR_LIMITED(lines_.signal_refused, kTarget, "failed to handle lockdown started",
                     tracing::debug_field("err", tracing::clipped(tracing::debug_string(reply->text))));
    co_return std::unexpected(IpcError::request_handling(reply->text.value_or("")));
  }
  co_return std::expected<void, IpcError>{};
}

// Lets one error event through per start. The flag is set only after a successful emit, so a
// failed attempt leaves the way open for the next error, and announce resets it when nothing is
// pending.
std::expected<void, std::string> NotifyHandler::emit_error_locked(std::string_view event, const shell::Json& payload) {
  if (error_reported_) {
    VK_INFO_LIMITED(lines_.error_already_reported, kTarget, "a lockdown error of this start has gone out already",
                    tracing::field("event", event));
    return {};
  }
  auto emitted = emit(event, payload);
  if (emitted) error_reported_ = true;
  return emitted;
}

// The callback owns a share of the handler, which therefore lives at least as long as the
// registered callback.
void take_undelivered_reports(std::shared_ptr<NotifyHandler> handler) {
  AsyncClientManager::on_undelivered_report(
      [handler = std::move(handler)](const ExecutionResult& result, const IpcError& error) {
        handler->take_undelivered(result, error);
      });
}

std::expected<void, std::string> NotifyHandler::emit(std::string_view event, const shell::Json& payload) {
  // The handler holds the application only weakly, so it may be gone by now; that is returned as
  // an error, and otherwise the lock keeps it alive during the emit.
  const auto app = app_.lock();
  if (!app) return std::unexpected(std::string("the application has ended"));
  if (auto emitted = app->emit(event, payload); !emitted) return std::unexpected(emitted.error().message());
  return {};
}

}  // namespace vk::lockdown_lite_plugin
