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
    tracing::RateLimit run_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit stop_failed = lockdown_ipc::peer_line_limit();
    // The lines of the request paths, one limit a message.
    tracing::RateLimit relayed_request_failed = lockdown_ipc::peer_line_limit();
    tracing::RateLimit ignoring_operation = lockdown_ipc::peer_line_limit();
    tracing::RateLimit already_running = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_not_created = lockdown_ipc::peer_line_limit();
    tracing::RateLimit rollback_created = lockdown_ipc::peer_line_limit();
    tracing::RateLimit operation_started = lockdown_ipc::peer_line_limit();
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

  static asio::awaitable<void> run_task(std::shared_ptr<SharedHandler> handler, ApplicableOperation operation,
                                        std::shared_ptr<Lines> lines);
  asio::awaitable<Outcome> handle_message(lockdown_ipc::IpcRequest message);
  asio::awaitable<Relay> relay_request_if_required(const lockdown_ipc::IpcRequest& message);
  asio::awaitable<Outcome> relay(const lockdown_ipc::IpcRequest& message);
  void signal_watchdog();

  asio::awaitable<Outcome> run_path(const ApplicableOperation& operation);
  asio::awaitable<Outcome> stop_path(const ApplicableOperation& operation);
  asio::awaitable<Outcome> stop_all_path();
  asio::awaitable<Outcome> report_stop_again(std::int64_t operation_id);
  // Records the operation as stopped; whether any other is still running.
  bool mark_stopped(std::int64_t operation_id, bool reported);

  asio::awaitable<Outcome> run_operation(const ApplicableOperation& operation);
  asio::awaitable<Outcome> stop_operation(const ApplicableOperation& operation);
  asio::awaitable<std::expected<std::optional<ApplicableOperation>, CoreError>> create_rollback_operation(
      const ApplicableOperation& operation);
  asio::awaitable<void> send_to_recovery_log(RecoveryLogMessage message, std::string_view failure,
                                             const ApplicableOperation* operation);

  std::shared_ptr<PrivilegedClient> privileged_client_;
  std::string name_;
  HandlerFactory handler_factory_;
  DefinitionsByName definitions_;
  mutable std::mutex running_mutex_;
  std::unordered_map<std::int64_t, OperationStatus> running_operations_;
  RecoveryLogSender recovery_log_;
  std::optional<runtime::WatchSender<std::monostate>> watchdog_;
  std::shared_ptr<std::atomic<bool>> watchdog_running_ = std::make_shared<std::atomic<bool>>(false);
  bool is_privileged_service_;
  runtime::Clock* clock_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace vk::lockdown_core
