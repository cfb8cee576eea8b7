// The process-wide cache of IPC clients: one shared client per endpoint name, connected on first
// use and lent to one task at a time, and the named senders with which the lockdown components
// report to each other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown-ipc/client.h"
#include "lockdown-ipc/records.h"
#include "runtime/backoff.h"

namespace vk::lockdown_ipc {

// The operation executor's endpoint and the bridge plugin's notification endpoint.
inline constexpr std::string_view LOCKDOWN_LITE_ENDPOINT = "lockdown_lite_ipc";
inline constexpr std::string_view LOCKDOWN_NOTIFY_ENDPOINT = "lockdown_notify_ipc";

// The pauses between the attempts to deliver one report to "lockdown_notify_ipc", and the time
// after which it is given up: long enough to outlast a passing flood of connections, short
// enough that a start whose reports cannot be delivered fails promptly.
inline const runtime::BackoffSettings kReportRetry{.initial_interval = std::chrono::milliseconds(25),
                                                   .randomization_factor = 0.5,
                                                   .multiplier = 2,
                                                   .max_interval = std::chrono::milliseconds(500),
                                                   .max_elapsed_time = std::chrono::seconds(2)};

// The longest a report may take before it is handed over: its attempts may hang in an exchange
// that its own time limits end much later (a server crowded by a flood of connections).
inline constexpr runtime::Clock::duration kReportLimit = std::chrono::seconds(3);

class AsyncClientManager {
 public:
  // Receives exclusive use of the endpoint's client for one exchange.
  using Operation = std::function<asio::awaitable<IpcOutcome>(IpcClient&)>;
  // Takes a report that did not reach the notification endpoint's server in this process, with
  // the last error.
  using UndeliveredReport = std::function<void(const ExecutionResult&, const IpcError&)>;

  // Takes the endpoint's cached client, or connects one (a single attempt; a failure caches
  // nothing and is returned), then runs `operation` while holding the client's lock, which
  // serves waiting tasks first come, first served. Error replies are replies, passed on as such.
  static asio::awaitable<IpcOutcome> send_with_client(std::string endpoint, Operation operation);
  static asio::awaitable<IpcOutcome> send_request(std::string endpoint, IpcRequest request);

  // Notify requests to "lockdown_notify_ipc" with Started, Stopped or Error (the text unchanged).
  // A report of the lockdown is never dropped unseen: one that does not get a reply from this
  // process's own server (another program at the endpoint's path, the socket gone, connections
  // failing under a flood) is tried again with the pauses of the report retry and, once that has
  // run out or the report's limit has passed, logged as an ERROR and handed to the function given
  // to on_undelivered_report; the result is then the last error. Attempts still running at the
  // limit end by themselves (no exchange is cut off midway), their outcome unused.
  static asio::awaitable<IpcOutcome> notify_operation_started(std::int64_t operation_id);
  static asio::awaitable<IpcOutcome> notify_operation_stopped(std::int64_t operation_id);
  static asio::awaitable<IpcOutcome> notify_operation_failed(std::int64_t operation_id, std::string text);
  // LockdownStarting to "lockdown_lite_ipc".
  static asio::awaitable<IpcOutcome> signal_lockdown_starting();
  // Abort with the reason to "lockdown_notify_ipc".
  static asio::awaitable<IpcOutcome> abort_lockdown(std::string reason);
  // RollbackOperations to the given endpoint.
  static asio::awaitable<IpcOutcome> rollback_operations(std::string endpoint);

  // The configuration of the clients connected from now on (tests scale the time limit).
  static void configure(IpcClientConfig config);
  // What becomes of a report that could not be delivered: the application hands it to its own
  // notification handler in this process, so that the page still learns of it.
  static void on_undelivered_report(UndeliveredReport take);
  // The pauses between a report's attempts (default kReportRetry) and the report's limit (default
  // kReportLimit), on `clock`, which must outlive every report.
  static void configure_report_retry(runtime::BackoffSettings retry, runtime::Clock::duration limit,
                                     runtime::Clock& clock);
  // The endpoint names that have a cached client, in no particular order.
  static std::vector<std::string> cached_endpoints();
  // Forgets every cached client and keeps everything else: the next use of an endpoint connects
  // anew, as when the server's idle limit has ended the cached connection (for tests).
  static void forget_clients();
  // Forgets every cached client and restores the default configuration, report retry and
  // undelivered-report function (for tests).
  static void reset();
};

}  // namespace vk::lockdown_ipc
