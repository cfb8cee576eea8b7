#pragma once

// The operation executor: the request handler of the executor's IPC endpoint. It starts, stops
// and rolls back lockdown operations through their handlers, keeps the table of running
// operations, tells the recovery log which roll-back operations are pending, relays what needs
// administrator rights to a privileged executor, and (as the privileged executor) supervises its
// client with a watchdog.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lockdown-core/error.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-core/recovery_log_writer.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/report_lines.h"
#include "lockdown-ipc/server.h"
#include "runtime/channel.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace vk::lockdown_core {

// An operation this executor started (with the roll-back operation its handler made for it), or
// one it stopped.
struct OperationStatus {
  struct Running {
    ApplicableOperation operation;
    std::optional<ApplicableOperation> rollback_operation;
    // Which of the executor's starts put it in force: a stop records its end only while no later
    // run of the same operation has replaced it.
    std::uint64_t start = 0;
  };
  // Lifted. While "lockdown_notify_ipc" has not heard of it (`reported` false), a stop request
  // only sends the report again, and a roll-back of everything leaves it alone.
  struct Stopped {
    bool reported = true;
  };
  std::variant<Running, Stopped> value;

  bool running() const { return std::holds_alternative<Running>(value); }
};

// The connection to the privileged executor, used by one request at a time.
struct PrivilegedClient {
  explicit PrivilegedClient(lockdown_ipc::IpcClient c) : client(std::move(c)) {}
  runtime::AsyncMutex mutex;
  lockdown_ipc::IpcClient client;
};

// The heartbeat interval; the watchdog warns after twice and gives up after four times that.
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);

class OperationExecutor final : public lockdown_ipc::RequestHandler {
 public:
  struct Parts {
    // The endpoint the executor serves; the watchdog rolls back through it.
    std::string name;
    HandlerFactory handler_factory;
    RecoveryLogSender recovery_log;
    std::shared_ptr<PrivilegedClient> privileged_client;
    bool is_privileged_service = false;
    // The watchdog's clock.
    runtime::Clock* clock = &runtime::default_clock();
  };

  explicit OperationExecutor(Parts parts);

  // Answers with a bare success, or with the error of the handling.
  asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> handle_request(
      lockdown_ipc::IpcRequest request) override;

  // A snapshot of the table of operations.
  std::unordered_map<std::int64_t, OperationStatus> running_operations() const;

  // The application's own end: refuses every run from now on, then stops and rolls back every
  // operation in force as RollbackOperations does, in this process and whatever happens at the
  // endpoint's socket. A run whose request is still under way is refused with an error, never
  // left in force.
  asio::awaitable<std::expected<lockdown_ipc::IpcReply, lockdown_ipc::IpcError>> end_lockdown();

  // Supervises the heartbeats signalled on `heartbeats`: a gap of more than four intervals after
  // the first one has the executor at `endpoint` roll everything back; ends then, or when the
  // executor drops the signal's sender.
  static asio::awaitable<void> watchdog_task(std::string endpoint, runtime::WatchReceiver<std::monostate> heartbeats,
                                             runtime::Clock& clock);

 private:
  using Outcome = std::expected<void, CoreError>;
  // Continue (false) with the relay's outcome, or finish (true) with the final outcome.
  struct Relay {
    bool finish;
    Outcome outcome;
  };

  // Any local program can send requests without end: each kind of line that a request causes is
  // logged at a bounded rate, with what the request carries cut short (lockdown-ipc/report_lines.h).
  // Shared with the run tasks, which may outlive the executor.
  struct Lines {
    lockdown_ipc::ReportLines reports;
    // The errors of the spans a request passes through, one limit each.
    tracing::RateLimit request_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit message_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_creation_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit stop_failed = lockdown_ipc::peer_line_limit();
    // The lines of the request paths, one limit a message.
    tracing::RateLimit relayed_request_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit ignoring_operation = lockdown_ipc::peer_line_limit();
    tracing::RateLimit already_running = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_not_created = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_created = lockdown_ipc::peer_line_limit();
    tracing::RateLimit operation_started = lockdown_ipc::peer_line_limit();
    tracing::RateLimit run_refused = lockdown_ipc::peer_line_limit();
    tracing::RateLimit not_running = lockdown_ipc::peer_line_limit();
    tracing::RateLimit failed_to_stop = lockdown_ipc::peer_line_limit();
    tracing::RateLimit reporting_again = lockdown_ipc::peer_line_limit();
    tracing::RateLimit stopping_all = lockdown_ipc::peer_line_limit();
    tracing::RateLimit already_stopped = lockdown_ipc::peer_line_limit();
    tracing::RateLimit operation_stopped = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_succeeded = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_failed = lockdown_ipc::peer_line_limit();
    // The run tasks' lines of a failed run.
    tracing::RateLimit failed_to_run = lockdown_ipc::peer_line_limit();
    tracing::RateLimit failure_not_sent = lockdown_ipc::peer_line_limit();
    tracing::RateLimit failure_refused = lockdown_ipc::peer_line_limit();
  };

  // A handler with its mutex held: the lock goes before the share that keeps the mutex alive. One
  // object, as g++ 12 destroys a coroutine's parameters in the order they are declared
  // (native/README.md, coroutines).
  struct LockedHandler {
    std::shared_ptr<SharedHandler> shared;
    runtime::AsyncMutex::Guard guard;
  };
  // What a stop did: its outcome, and whether the roll-back operation has run.
  struct Stop {
    Outcome outcome;
    bool rolled_back = false;
  };

  // A handler's run or stop.
  using HandlerCall = asio::awaitable<Outcome> (OperationHandler::*)(const ApplicableOperation&);
  static asio::awaitable<Outcome> call_locked(const LockedHandler& locked, std::string_view what, HandlerCall call,
                                              const ApplicableOperation& operation);
  static asio::awaitable<void> run_task(LockedHandler locked, ApplicableOperation operation,
                                        std::shared_ptr<Lines> lines);
  static asio::awaitable<void> report_failed_run(const ApplicableOperation& operation, const CoreError& error,
                                                 Lines& lines);
  asio::awaitable<Outcome> handle_message(lockdown_ipc::IpcRequest message);
  asio::awaitable<Relay> relay_request_if_required(const lockdown_ipc::IpcRequest& message);
  asio::awaitable<Outcome> relay(const lockdown_ipc::IpcRequest& message);
  void signal_watchdog();

  asio::awaitable<Outcome> run_path(const ApplicableOperation& operation);
  asio::awaitable<Outcome> stop_path(const ApplicableOperation& operation);
  asio::awaitable<Outcome> stop_all_path();
  asio::awaitable<Outcome> report_stop_again(std::int64_t operation_id);

  // The table and the recovery log change together, under the table's mutex, so that no run or
  // stop sees the one without the other. A recovery log with no room (no_room) makes the caller
  // wait a little and commit again.
  enum class Commit { done, refused, no_room };
  // Why runs are refused now, if they are; under running_mutex_.
  Outcome refusal_of_runs() const;
  // Records the run in the table and its roll-back operation in the recovery log, and starts its
  // task on `locked`; refused (with `refusal` set) while runs are refused.
  Commit commit_run(const ApplicableOperation& operation, const std::optional<ApplicableOperation>& rollback,
                    LockedHandler& locked, Outcome& refusal);
  // Records what a stop of the operation's `start` did; `clear` sends ClearLog when nothing runs
  // any more.
  Commit commit_stop(std::int64_t operation_id, std::uint64_t start, const std::optional<ApplicableOperation>& rollback,
                     const Stop& stop, bool clear);
  asio::awaitable<void> record_stop(std::int64_t operation_id, std::uint64_t start,
                                    const std::optional<ApplicableOperation>& rollback, const Stop& stop, bool clear);
  // Queues `message` in the recovery log if it has room; a log that has ended is logged as
  // `failure` and counts as done.
  bool queue_in_recovery_log(RecoveryLogMessage message, std::string_view failure,
                             const ApplicableOperation* operation);

  // Stops the operation and runs its roll-back operation (the one recorded with it) to its end.
  asio::awaitable<Stop> stop_operation(const ApplicableOperation& operation,
                                       std::optional<ApplicableOperation> rollback);
  asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation);

  std::shared_ptr<PrivilegedClient> privileged_client_;
  std::string name_;
  HandlerFactory handler_factory_;
  DefinitionsByName definitions_;
  mutable std::mutex running_mutex_;
  std::unordered_map<std::int64_t, OperationStatus> running_operations_;
  // Under running_mutex_ too: the starts so far, the stops of everything under way (runs are
  // refused meanwhile), and whether the application's end has begun (runs are refused for good).
  std::uint64_t starts_ = 0;
  std::size_t stops_of_all_ = 0;
  bool ended_ = false;
  RecoveryLogSender recovery_log_;
  std::optional<runtime::WatchSender<std::monostate>> watchdog_;
  std::shared_ptr<std::atomic<bool>> watchdog_running_ = std::make_shared<std::atomic<bool>>(false);
  bool is_privileged_service_;
  runtime::Clock* clock_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace vk::lockdown_core
