#pragma once
// The handler of the endpoint "lockdown_notify_ipc", to which every party of a lockdown reports:
// the lockdown commands announce each operation (RunOperation) before the executor starts it, and
// the executor, its measures and the display watcher report each operation's status (Notify). It
// follows each operation from its announcement until it has started, failed or asked for the
// user, and turns that into the frontend's lockdown events:
//
//   the first announcement while nothing is pending or running  -> LockdownStarting to the executor
//   the report that leaves nothing pending                       -> exactly one of lockdown_started,
//                                                                   critical_lockdown_error, action_required_error
//   the Stopped that leaves nothing tracked                      -> lockdown_stopped
//   Abort(reason)                                                -> abort
//
// Only the application's own announcements decide an outcome: a report counts only for an
// operation announced for the lockdown in force (its start while it is pending, a failure while
// it is pending or running, its stop until it has stopped). A report of any other operation,
// never announced or of an earlier lockdown, changes nothing and is only logged, at a bounded
// rate; but a stop reported while no lockdown is tracked at all (nothing announced since the
// handler began or since the last lockdown_stopped) gives lockdown_stopped once, so that a
// handler served anew still ends the lockdown the executor held. A lockdown error (critical,
// action required, abort) goes out at most once per start, with its text cut short, and an abort
// only while a lockdown is tracked.
//
// Each request changes the sets, checks them and emits its event under one lock, so that reports
// arriving at once on different connections give one outcome per start; the lock is never held
// while the executor is signalled. No request costs more for the operations held: the log span
// shows the sets' sizes and a few of their members.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <asio/awaitable.hpp>

#include "lockdown-ipc/records.h"
#include "lockdown-ipc/report_lines.h"
#include "lockdown-ipc/server.h"
#include "runtime/sync.h"
#include "shell/types.h"
#include "tracing/rate_limit.h"

namespace vk::shell {
class App;
}

namespace vk::lockdown_lite_plugin {

inline constexpr std::string_view kCriticalLockdownErrorEvent = "critical_lockdown_error";
inline constexpr std::string_view kActionRequiredErrorEvent = "action_required_error";
inline constexpr std::string_view kAbortEvent = "abort";

// How much of the failures reported since the last outcome the handler keeps. A start's own
// reports, one per operation, fit many times over; any local program could otherwise report
// failures without end. Beyond either bound a failure joins only when none of its kind (error,
// action required) is kept, so that the outcome stays the same.
inline constexpr std::size_t kMaxFailedOperations = 64;
inline constexpr std::size_t kMaxFailedTextBytes = 1'048'576;
// How many members of each set the handler's debug form shows.
inline constexpr std::size_t kShownMembers = 8;

class NotifyHandler : public lockdown_ipc::RequestHandler {
 public:
  explicit NotifyHandler(std::weak_ptr<shell::App> app) : app_(std::move(app)) {}

  // A success reply without text, or an IpcError when an error event could not be emitted or the
  // executor could not be told that a lockdown starts.
  asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> handle_request(
      lockdown_ipc::IpcRequest request) override;

  // A report of this process's own lockdown that could not be delivered through the endpoint
  // (another program at its path, the socket gone, connections failing under a flood), handed over
  // in this process by the client cache (lockdown_ipc::AsyncClientManager::on_undelivered_report).
  // It counts as a failure of its operation, so that a start fails and a lockdown in force ends in
  // a lockdown error rather than going on unwatched: a failure report as it is, a start or stop
  // as an Error that names the lost report.
  void take_undelivered(const lockdown_ipc::ExecutionResult& result, const lockdown_ipc::IpcError& error);

  // Pending plus running plus failed.
  std::size_t operation_count() const;
  // NotifyHandler { pending_operations: {1, 2, … (3 in all)}, running_operations: {..}, failed_operations: {..} }:
  // up to kShownMembers of each set, texts cut short.
  std::string debug() const;

 private:
  using Reply = std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>;

  asio::awaitable<Reply> announce(const lockdown_ipc::IpcRequest& request, std::int64_t operation_id);
  Reply report(const lockdown_ipc::ExecutionResult& result);
  Reply abort(const std::string& reason);
  // Whether a report of `result` is one the lockdown in force waits for; the caller holds mutex_.
  bool counts_locked(const lockdown_ipc::ExecutionResult& result) const;
  // The outcome of a start once nothing is pending; the caller holds mutex_.
  std::expected<void, lockdown_ipc::IpcError> all_operations_started_or_failed();
  // Emits a lockdown error, the first of the start; the caller holds mutex_.
  std::expected<void, std::string> emit_error_locked(std::string_view event, const shell::Json& payload);
  asio::awaitable<std::expected<void, lockdown_ipc::IpcError>> signal_lockdown_starting();
  std::expected<void, std::string> emit(std::string_view event, const shell::Json& payload);
  std::size_t count_locked() const;
  // Keeps a failure within the bounds above; the caller holds mutex_.
  void keep_failure_locked(const lockdown_ipc::ExecutionResult& result);
  void clear_failures_locked();

  std::weak_ptr<shell::App> app_;
  // Announcements one at a time, so that the first of a lockdown has told the executor before
  // any other is answered and its operation can be started.
  runtime::AsyncMutex announcing_;
  mutable std::mutex mutex_;
  std::unordered_set<std::int64_t> pending_operations_;
  std::unordered_set<std::int64_t> running_operations_;
  std::unordered_set<lockdown_ipc::ExecutionResult> failed_operations_;
  std::size_t failed_text_bytes_ = 0;  // the texts of failed_operations_ together
  // The operations announced for the lockdown in force that have not reported Stopped: only
  // their reports count. Forgotten once lockdown_stopped has gone out.
  std::unordered_set<std::int64_t> announced_operations_;
  // lockdown_stopped went out and nothing has been announced since.
  bool stop_signalled_ = false;
  // A lockdown error or abort has gone out since the start began.
  bool error_reported_ = false;

  // Any local program can send requests without end, so each kind of line is logged at a bounded
  // rate (lockdown-ipc/report_lines.h).
  struct Lines {
    lockdown_ipc::ReportLines reports;
    tracing::RateLimit started = lockdown_ipc::peer_line_limit();
    tracing::RateLimit stopped = lockdown_ipc::peer_line_limit();
    tracing::RateLimit lockdown_started = lockdown_ipc::peer_line_limit();
    tracing::RateLimit lockdown_stopped = lockdown_ipc::peer_line_limit();
    // Reports of operations the lockdown in force does not wait for: a stop's roll-back
    // operations report too, a dozen or so a lockdown.
    tracing::RateLimit not_awaited = lockdown_ipc::peer_line_limit();
    tracing::RateLimit error_already_reported;
    tracing::RateLimit abort_without_lockdown;
    tracing::RateLimit rollback_announced;
    tracing::RateLimit emit_failed;
    tracing::RateLimit no_errors_found;
    tracing::RateLimit signal_failed;
    tracing::RateLimit signal_refused;
    tracing::RateLimit undelivered_failed;
  };
  Lines lines_;
};

// From now on, the reports of this process's lockdown that the client cache could not deliver
// through the endpoint go to `handler` in this process (NotifyHandler::take_undelivered).
void take_undelivered_reports(std::shared_ptr<NotifyHandler> handler);

}  // namespace vk::lockdown_lite_plugin
