#include "lockdown-lite-plugin/plugin.h"

#include <filesystem>

#include "lockdown-core/executor_config.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-lite-plugin/commands.h"
#include "lockdown-lite-plugin/error.h"
#include "lockdown-lite-plugin/state.h"
#include "shell/paths.h"
#include "tracing/tracing.h"

namespace vk::lockdown_lite_plugin {
namespace {

constexpr std::string_view kTarget = "lockdown_lite_plugin";
// Binding a local socket takes a moment; only a stalled runtime takes this long.
constexpr auto kBindLimit = std::chrono::seconds(30);

// The folder of the recovery log: the application's local data directory, else the system's
// temporary directory.
std::filesystem::path recovery_log_folder(const shell::App& app) {
  auto dir = shell::app_dir(app.info(), shell::AppDir::LocalData);
  if (dir) return *dir;
  VK_WARN(kTarget, "failed to access local data dir, using temp dir", tracing::field("err", dir.error().message()));
  return std::filesystem::temp_directory_path();
}

// Serves "lockdown_lite_ipc" until serving ends; nothing restarts it.
asio::awaitable<void> serve(lockdown_core::OperationExecutorServer server) {
  if (auto served = co_await server.start(); !served) {
    VK_ERROR(kTarget, "IPC server failed", tracing::field("error", served.error().message()));
  }
}

// Waits until the server reports what became of binding its socket: the error of a server that
// could not bind, or that ended before it reported.
asio::awaitable<std::expected<void, lockdown_ipc::IpcError>> bound(
    runtime::WatchReceiver<lockdown_ipc::BindReport> reports) {
  for (;;) {
    if (auto report = reports.borrow_and_update()) co_return *report;
    if (!co_await reports.changed()) co_return std::unexpected(lockdown_ipc::IpcError::shut_down());
  }
}

// Why start-up ends, naming the endpoint and the cause.
std::string unserved(std::string_view cause) {
  return "the lockdown's endpoint " + std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT) +
         " cannot be served: " + std::string(cause);
}

// Creates the executor in this process, starts serving it from a detached task and waits (at
// most kBindLimit) until its endpoint listens: an endpoint that cannot be served ends start-up,
// before any lockdown command could find nobody there.
asio::awaitable<std::expected<void, std::string>> start_executor(std::shared_ptr<shell::App> app, Options options) {
  lockdown_core::OperationExecutorConfig config{
      .folder = recovery_log_folder(*app),
      .endpoint_name = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT),
      .recovery_log_file = std::string(kRecoveryLogFile),
      .handlers = std::move(options.handlers),
      .recovery_log_work_factor = options.recovery_log_work_factor,
  };
  auto server = co_await lockdown_core::OperationExecutorConfig::create(std::move(config));
  if (!server) co_return std::unexpected(Error::core(server.error()).message());
  auto reports = server->bind_reports();
  app->spawn(serve(std::move(*server)));
  auto listening = co_await runtime::timeout(kBindLimit, bound(std::move(reports)));
  if (!listening) {
    co_return std::unexpected(
        unserved("its server did not listen within " + std::to_string(kBindLimit.count()) + " s"));
  }
  if (!*listening) co_return std::unexpected(unserved(listening->error().message()));
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> set_up(shell::App& app, const Options& options) {
  runtime::Clock& clock = options.clock ? *options.clock : runtime::default_clock();
  auto components = create_components(app, clock, options.checks_after);
  if (!components) return std::unexpected(components.error());
  auto started = app.runtime().block_on(start_executor(app.shared_from_this(), options));
  // The watchers are dropped, not destroyed: their tasks end with the application.
  if (!started) return std::unexpected(started.error());
  auto state = std::make_shared<LockdownLiteState>();
  state->setup_components->value = std::move(*components);
  app.manage(std::move(state));
  return {};
}

}  // namespace

shell::Plugin init() { return init(Options{}); }

shell::Plugin init(Options options) {
  auto table = std::make_shared<const shell::CommandTable>(command_table());
  return shell::Plugin{
      .name = "lockdown-lite",
      .setup = [options = std::move(options)](shell::App& app) { return set_up(app, options); },
      .router = [table](shell::Invocation& inv) { return (*table)(inv); },
  };
}

}  // namespace vk::lockdown_lite_plugin
