#pragma once

// Describes one operation executor and turns the description into a ready server:
//
//   OperationExecutorConfig config{.folder = data_dir, .endpoint_name = "lockdown_lite_ipc",
//                                  .recovery_log_file = "qz_recovery_log"};
//   auto server = co_await OperationExecutorConfig::create(std::move(config));
//   runtime::spawn_detached(server->start());

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lockdown-core/error.h"
#include "lockdown-core/executor.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-ipc/server.h"
#include "runtime/backoff.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::lockdown_core {

class OperationExecutorServer;

struct OperationExecutorConfig {
  // Folder of the recovery log.
  std::filesystem::path folder;
  // The endpoint the executor serves; also its name.
  std::string endpoint_name;
  // File name of the recovery log.
  std::string recovery_log_file;
  // Set to stop serving.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Endpoint of a privileged executor to relay requests to.
  std::optional<std::string> privileged_service;
  // Endpoint that receives this executor's heartbeats.
  std::optional<std::string> watchdog_endpoint;
  // This executor is the privileged one and supervises its client with a watchdog.
  bool is_privileged_service = false;
  // The processes the endpoint serves besides this one (lockdown_ipc::IpcServerConfig::named_peers):
  // only a test whose peer runs in a process of its own names one.
  std::vector<pid_t> named_peers;

  // The measures by definition name.
  HandlerTable handlers = builtin_handlers();
  // The recovery log's scrypt work factor; absent, calibrated to about one second.
  std::optional<int> recovery_log_work_factor;
  // The clock of the heartbeat, the watchdog and the server's supervision.
  runtime::Clock* clock = &runtime::default_clock();
  // The heartbeat's reconnection jitter; absent, a per-thread generator.
  runtime::ExponentialBackoff::RandomSource random;

  // The executor registered on an IPC server for `endpoint_name`, with its recovery log and its
  // heartbeat or watchdog; nothing is bound yet. RecoveryLog when the log cannot be created.
  static asio::awaitable<std::expected<OperationExecutorServer, CoreError>> create(OperationExecutorConfig config);

  // The executor that create() made last for `endpoint` in this process, while it lives; null
  // otherwise. The application reaches its own executor this way, whatever happens at the
  // endpoint's socket.
  static std::shared_ptr<OperationExecutor> created(std::string_view endpoint);

  // Sends a Ping to the watchdog every heartbeat interval on a connection of its own (connected
  // with back-off for up to 15 minutes); a lost connection asks "lockdown_notify_ipc" to abort
  // the lockdown and ends the task.
  static asio::awaitable<void> heartbeat_task(std::string watchdog_endpoint, runtime::Clock& clock,
                                              runtime::ExponentialBackoff::RandomSource random = {});
};

class OperationExecutorServer {
 public:
  OperationExecutorServer(std::unique_ptr<lockdown_ipc::IpcServer> server, std::shared_ptr<OperationExecutor> executor,
                          std::shared_ptr<std::atomic<bool>> stop_flag, runtime::Clock& clock)
      : server_(std::move(server)), executor_(std::move(executor)), stop_flag_(std::move(stop_flag)), clock_(&clock) {}

  // Serves the endpoint until the server ends by itself (its result), the stop flag is set
  // (success), or the serving panics (ShutDown). Started once: the server is taken out, and a
  // later start ends at once with ShutDown.
  asio::awaitable<std::expected<void, lockdown_ipc::IpcError>> start();

  const std::shared_ptr<OperationExecutor>& executor() const { return executor_; }

  // What the endpoint's server made of binding its socket (lockdown_ipc::IpcServer::bind_reports);
  // taken before start().
  runtime::WatchReceiver<lockdown_ipc::BindReport> bind_reports() const { return server_->bind_reports(); }

  // The supervision of start(): looks at the stop flag every 100 ms on `clock` and aborts
  // `serving` once it is set (success), else waits for `serving` to end (its result); a serving
  // task that panicked is logged as "IPC server panicked" and gives ShutDown.
  static asio::awaitable<std::expected<void, lockdown_ipc::IpcError>> supervise(
      runtime::JoinHandle<std::expected<void, lockdown_ipc::IpcError>> serving, const std::atomic<bool>& stop_flag,
      runtime::Clock& clock);

 private:
  std::unique_ptr<lockdown_ipc::IpcServer> server_;
  std::shared_ptr<OperationExecutor> executor_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  runtime::Clock* clock_;
};

}  // namespace vk::lockdown_core
