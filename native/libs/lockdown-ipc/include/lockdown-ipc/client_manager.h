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

namespace vk::lockdown_ipc {

// The operation executor's endpoint and the bridge plugin's notification endpoint.
inline constexpr std::string_view LOCKDOWN_LITE_ENDPOINT = "lockdown_lite_ipc";
inline constexpr std::string_view LOCKDOWN_NOTIFY_ENDPOINT = "lockdown_notify_ipc";

class AsyncClientManager {
 public:
  // Receives exclusive use of the endpoint's client for one exchange.
  using Operation = std::function<asio::awaitable<IpcOutcome>(IpcClient&)>;

  // Takes the endpoint's cached client, or connects one (a single attempt; a failure caches
  // nothing and is returned), then runs `operation` while holding the client's lock, which
  // serves waiting tasks first come, first served. Error replies are replies, passed on as such.
  static asio::awaitable<IpcOutcome> send_with_client(std::string endpoint, Operation operation);
  static asio::awaitable<IpcOutcome> send_request(std::string endpoint, IpcRequest request);

  // Notify requests to "lockdown_notify_ipc" with Started, Stopped or Error (the text unchanged).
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
  // The endpoint names that have a cached client, in no particular order.
  static std::vector<std::string> cached_endpoints();
  // Forgets every cached client and restores the default configuration (for tests).
  static void reset();
};

}  // namespace vk::lockdown_ipc
