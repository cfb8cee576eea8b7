/*
 * Builds an operation executor together with the IPC server that exposes it, then runs that server
 * until a stop flag is set or it ends by itself. create() gathers the parts and records the
 * executor under its endpoint name, where created() can find it, and the server object it returns
 * does no serving until start() is awaited. If a watchdog endpoint is configured outside the
 * privileged service, a detached task pings it and requests that the lockdown be aborted once an
 * established connection is lost.
 */
#include "lockdown-core/executor_config.h"

#include <map>
#include <mutex>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/recovery_log_writer.h"
#include "lockdown-ipc/client_manager.h"
#include "runtime/retry.h"
#include "runtime/runtime.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::AsyncClientManager;
using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcError;
using lockdown_ipc::IpcRequest;

constexpr std::string_view kTarget = "lockdown_core::executor_config";
constexpr auto kStopCheckPeriod = std::chrono::milliseconds(100);

// The executors create() made in this process, by endpoint.
struct CreatedExecutors {
  std::mutex mutex;
  // Weak pointers keep this map from extending an executor's life. An expired entry stays until
  // the same endpoint is created again, and std::less<> allows lookup by string_view without
  // building a string.
  std::map<std::string, std::weak_ptr<OperationExecutor>, std::less<>> by_endpoint;
};
CreatedExecutors& created_executors() {
  static CreatedExecutors executors;
  return executors;
}

}  // namespace

std::shared_ptr<OperationExecutor> OperationExecutorConfig::created(std::string_view endpoint) {
  auto& executors = created_executors();
  std::lock_guard lock(executors.mutex);
  const auto found = executors.by_endpoint.find(endpoint);
  // lock() gives null for an executor already destroyed, so callers cannot tell that case from an
  // endpoint that was never created.
  return found == executors.by_endpoint.end() ? nullptr : found->second.lock();
}

asio::awaitable<std::expected<OperationExecutorServer, CoreError>> OperationExecutorConfig::create(
    OperationExecutorConfig config) {
  std::shared_ptr<PrivilegedClient> privileged_client;
  if (config.privileged_service) {
    auto client = co_await IpcClient::connect(*config.privileged_service);
    if (client) {
      privileged_client = std::make_shared<PrivilegedClient>(std::move(*client));
    } else {
      // A failed connection is not fatal: creation continues with a null privileged_client, the
      // same state as when no privileged service is configured.
      VK_WARN(kTarget, "failed to connect to privileged service", tracing::field("err", client.error().message()));
    }
  }
  HandlerFactory factory(get_hardcoded_operation_definitions(), config.handlers);
  auto recovery_log = recovery_log_thread(config.recovery_log_file, config.folder,
                                          RecoveryLogOptions{.work_factor = config.recovery_log_work_factor});
  // Leaving here comes before the heartbeat is spawned and the executor is recorded, so a failed
  // recovery log leaves neither behind.
  if (!recovery_log) co_return std::unexpected(recovery_log.error());
  if (!config.is_privileged_service && config.watchdog_endpoint) {
    // The detached task holds the clock by reference and may outlast this coroutine, so the clock
    // must outlive the task.
    runtime::spawn_detached(heartbeat_task(*config.watchdog_endpoint, *config.clock, config.random));
  }
  auto executor = std::make_shared<OperationExecutor>(OperationExecutor::Parts{
      .name = config.endpoint_name,
      .handler_factory = std::move(factory),
      .recovery_log = std::move(*recovery_log),
      .privileged_client = std::move(privileged_client),
      .is_privileged_service = config.is_privileged_service,
      .clock = config.clock,
  });
  {
    auto& executors = created_executors();
    std::lock_guard lock(executors.mutex);
    // A second create() for the same endpoint replaces the entry, so created() then returns the
    // newer executor. The enclosing block releases the mutex before the server is built.
    executors.by_endpoint.insert_or_assign(config.endpoint_name, executor);
  }
  lockdown_ipc::IpcServerConfig server_config(config.endpoint_name);
  server_config.named_peers = std::move(config.named_peers);
  auto server = std::make_unique<lockdown_ipc::IpcServer>(std::move(server_config));
  server->register_handler(executor);
  co_return OperationExecutorServer(std::move(server), std::move(executor), std::move(config.stop_flag), *config.clock);
}

asio::awaitable<std::expected<void, IpcError>> OperationExecutorServer::start() {
  auto span = VK_INFO_SPAN(kTarget, "start");
  auto entered = span.enter();
  // The server was taken out by an earlier start.
  if (!server_) co_return std::unexpected(IpcError::shut_down());
  // The server travels as a parameter because a coroutine frame keeps its parameters, whereas a
  // capture would die with the temporary lambda. Moving it out also leaves server_ null, which the
  // check above relies on.
  auto serving = runtime::spawn(
      [](std::unique_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<std::expected<void, IpcError>> {
        co_return co_await server->start();
      }(std::move(server_)));
  auto result = co_await supervise(std::move(serving), *stop_flag_, *clock_);
  if (!result) VK_ERROR(kTarget, "", tracing::field("error", result.error().message()));
  co_return result;
}

asio::awaitable<std::expected<void, IpcError>> OperationExecutorServer::supervise(
    runtime::JoinHandle<std::expected<void, IpcError>> serving, const std::atomic<bool>& stop_flag,
    runtime::Clock& clock) {
  // Polls instead of waiting on the task, so a stop request is noticed at the next wake-up,
  // roughly 100 ms later at most. The flag is tested first, so it wins when the task has finished
  // too.
  for (;;) {
    if (stop_flag.load()) {
      VK_INFO(kTarget, "shutting down IPC server...");
      serving.abort();
      break;
    }
    if (serving.is_finished()) break;
    co_await runtime::sleep(kStopCheckPeriod, clock);
  }
  auto outcome = co_await serving.join();
  // Two results are nested here: the outer one says whether the task ran to its end, the inner one
  // is what the server itself returned.
  if (outcome) co_return *outcome;
  // Cancellation is how the abort above normally ends the task, so it counts as success.
  if (outcome.error() == runtime::Error::Kind::Cancelled) {
    VK_DEBUG(kTarget, "IPC server task was cancelled", tracing::field("msg", outcome.error().to_string()));
    co_return std::expected<void, IpcError>{};
  }
  VK_ERROR(kTarget, "IPC server panicked", tracing::field("err", outcome.error().to_string()),
           tracing::debug_field("payload", tracing::quoted(outcome.error().detail())));
  co_return std::unexpected(IpcError::shut_down());
}

asio::awaitable<void> OperationExecutorConfig::heartbeat_task(std::string watchdog_endpoint, runtime::Clock& clock,
                                                              runtime::ExponentialBackoff::RandomSource random) {
  auto span = VK_INFO_SPAN(kTarget, "heartbeat_task", tracing::field("watchdog_endpoint", watchdog_endpoint));
  auto entered = span.enter();
  runtime::ExponentialBackoff backoff({}, clock, std::move(random));
  auto connect = [&] { return IpcClient::connect(watchdog_endpoint); };
  auto failed = [](const auto& client) { return !client; };
  auto client = co_await runtime::retry(backoff, connect, failed);
  // Giving up here does not abort the lockdown; that request is sent only after a connection that
  // once worked is lost.
  if (!client) {
    VK_ERROR(kTarget, "failed to connect to watchdog", tracing::field("err", client.error().message()));
    VK_INFO(kTarget, "", tracing::debug_field("return", "()"));
    co_return;
  }
  runtime::PeriodicTimer interval(kHeartbeatInterval, clock);
  const IpcRequest ping = IpcRequest::Ping{};
  for (;;) {
    const auto reply = co_await client->send_request(ping);
    // Only a connection error ends the loop. Other send errors and unsuccessful replies are
    // logged, and the next ping follows after the tick.
    if (!reply && reply.error().is_connection_error()) break;
    if (!reply) {
      VK_ERROR(kTarget, "failed to send heartbeat to watchdog", tracing::field("err", reply.error().message()));
    } else if (!reply->is_success()) {
      VK_ERROR(kTarget, "watchdog failed to handle heartbeat", tracing::field("err", reply->text.value_or("")));
    }
    co_await interval.tick();
  }
  const auto aborted = co_await AsyncClientManager::abort_lockdown("lost connection with watchdog");
  if (!aborted) {
    VK_ERROR(kTarget, "failed to send abort lockdown request to notify server",
             tracing::field("err", aborted.error().message()));
  } else if (!aborted->is_success()) {
    VK_ERROR(kTarget, "notify server failed to abort lockdown", tracing::field("err", aborted->text.value_or("")));
  }
  VK_INFO(kTarget, "", tracing::debug_field("return", "()"));
}

}  // namespace vk::lockdown_core
