#include "startup.h"

#include <pthread.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "battery-plugin/plugin.h"
#include "command/logger.h"
#include "command/table.h"
#include "app_constants.h"
#include "diagnostics/diagnostics.h"
#include "grpc-client/network_manager.h"
#include "grpc-client/ping_service.h"
#include "process_hooks.h"
#include "io-plugin/plugin.h"
#include "keyboard-layout-plugin/plugin.h"
#include "lockdown-ipc/server.h"
#include "lockdown-lite-plugin/notify_handler.h"
#include "lockdown-lite-plugin/plugin.h"
#include "macos-standin/pasteboard.h"
#include "macos-standin/x_clipboard.h"
#include "runtime/panic.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "service/logger/logger_service.h"
#include "service/updater/updater_service.h"
#include "service/webview/webview_service.h"
#include "shell/plugins.h"
#include "state.h"
#include "tracing/debug.h"
#include "tracing/tracing.h"

namespace vk::app {
namespace {

constexpr std::string_view kTarget = "app_lib";
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr std::chrono::minutes kMemoryGiveBackPeriod{1};

struct SetupStep {
  std::string_view name;
  std::function<std::expected<void, std::string>(shell::App&)> run;
};

std::expected<void, std::string> listen_for_deep_links(shell::App& app) {
  app.listen("deep-link://new-url", [log = app.state<LaunchLog>()](std::uint32_t event_id, const shell::Json& payload) {
    log->deep_link(event_id, payload);
  });
  return {};
}

// A failure ends start-up with the error's debug form: WindowCreation("...").
std::expected<void, std::string> init_webview(shell::App& app) {
  if (auto window = service::WebviewService::init(app); !window)
    return std::unexpected(tracing::debug_string(window.error()));
  return {};
}

// Serves "lockdown_notify_ipc" in a detached task on the application runtime; a server that ends
// with an error is logged once and not restarted. The reports of the lockdown that cannot be
// delivered through the endpoint reach its handler in this process all the same.
std::expected<void, std::string> serve_lockdown_notifications(shell::App& app) {
  auto server = std::make_unique<lockdown_ipc::IpcServer>("lockdown_notify_ipc");
  auto handler = std::make_shared<lockdown_lite_plugin::NotifyHandler>(app.weak_from_this());
  server->register_handler(handler);
  lockdown_lite_plugin::take_undelivered_reports(std::move(handler));
  runtime::Runtime::current().spawn_detached(
      [](std::unique_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
        if (auto served = co_await server->start(); !served)
          VK_ERROR(kTarget, "lockdown notify server failed", tracing::field("err", served.error().message()));
      }(std::move(server)));
  return {};
}

// Completes once the main web view has finished its first page load (at once when it has), or
// when the application's state is gone.
asio::awaitable<void> main_page_loaded(runtime::WatchReceiver<bool> loaded) {
  while (!loaded.borrow_and_update()) {
    auto changed = co_await loaded.changed();
    if (!changed) co_return;
  }
}

// glibc keeps what the process's many threads free in its arenas for reuse. Start-up frees much
// (the page's decoded files, the first connections' buffers), and over hours of web views opened
// and closed and of messages of every size free pages only add up: they go back to the system
// once the main page has first loaded, then once a minute while the application lives. Other C
// libraries' allocators give free pages back by themselves.
void give_back_free_memory(shell::App& app) {
#if defined(__GLIBC__)
  runtime::Runtime::current().spawn_detached(
      [](std::weak_ptr<shell::App> app, runtime::WatchReceiver<bool> loaded) -> asio::awaitable<void> {
        co_await main_page_loaded(std::move(loaded));
        for (;;) {
          if (app.expired()) co_return;
          ::malloc_trim(0);
          co_await runtime::sleep(kMemoryGiveBackPeriod);
        }
      }(app.weak_from_this(), app.state<AppState>()->main_page_loaded.subscribe()));
#else
  (void)app;
#endif
}

lockdown_lite_plugin::StartSignal after_main_page_load(const AppState& state) {
  return [loaded = state.main_page_loaded.subscribe()] { return main_page_loaded(loaded); };
}

// Runs the connection diagnostics for the ping; the report is rendered only if it is logged.
asio::awaitable<grpc_client::DiagnosticReport> diagnose(std::vector<std::string> hosts) {
  auto options = diagnostics::default_options();
  auto ran = co_await diagnostics::run_diagnostics(std::move(hosts), std::move(options));
  auto report = std::make_shared<const diagnostics::DiagnosticReport>(std::move(ran));
  grpc_client::DiagnosticReport summary;
  summary.grpc_connection_ok = report->grpc_connection_ok();
  summary.render_json = [report] { return report->render_json(); };
  co_return summary;
}

const std::array<SetupStep, 6> kSetupSteps{{
    {"logger",
     [](shell::App& app) -> std::expected<void, std::string> {
       service::LoggerService::init(app);
       return {};
     }},
    {"deep-link listener", listen_for_deep_links},
    {"web views", init_webview},
    {"updater",
     [](shell::App& app) -> std::expected<void, std::string> {
       service::UpdaterService::init(app);
       return {};
     }},
    {"connectivity ping",
     [](shell::App& app) -> std::expected<void, std::string> {
       grpc_client::PingService::start(
           app.shared_from_this(),
           {.diagnostics = diagnose, .start_after = after_main_page_load(*app.state<AppState>())});
       return {};
     }},
    {"lockdown notifications", serve_lockdown_notifications},
}};

// The URL schemes of the deep-link plugin's settings.
std::vector<std::string> deep_link_schemes() {
  return context::make_configuration().plugins.at("deep-link").at("desktop").at("schemes");
}

// The updater plugin's member of the plugin settings.
shell::Json updater_settings() {
  return shell::Json::parse(context::make_configuration().plugins.at("updater").dump());
}

constexpr std::string_view kSetClipboardText = "plugin:lockdown-lite|set_clipboard_text";

// A permission check over the context's runtime authority. A child web view sets the approved
// clipboard text only when it was opened with copying allowed: a page whose copying is forbidden
// would otherwise still reach the clipboard by calling the command itself.
shell::PermissionCheck permission_check(std::shared_ptr<const context::AppContext> context,
                                        std::shared_ptr<const service::CopyPermissions> copy) {
  return [context, copy](const shell::CallSite& site) {
    const context::Origin origin = site.origin.is_local() ? context::Origin::local_page()
                                                          : context::Origin::remote_page(site.origin.url);
    if (context->authority.check(site.command, site.window_label, site.webview_label, origin).empty()) return false;
    return site.command != kSetClipboardText || site.webview_label == constants::MAIN_LABEL ||
           copy->allowed(site.webview_label);
  };
}

struct ContextThread {
  const std::function<context::AppContext()>* builder;
  std::optional<context::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto& job = *static_cast<ContextThread*>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job.context.emplace((*job.builder)());
  } catch (...) {
    runtime::report_fatal(std::current_exception());
  }
  return nullptr;
}

}  // namespace

std::vector<shell::Plugin> plugins(const RunOptions& options, lockdown_lite_plugin::StartSignal checks_after) {
  auto lockdown_lite = options.lockdown_lite;
  lockdown_lite.checks_after = std::move(checks_after);
  std::vector<shell::Plugin> list;
  list.push_back(shell::store_plugin());
  list.push_back(shell::updater_plugin(updater_settings(), service::UpdaterService::is_newer));
  list.push_back(shell::deep_link_plugin(deep_link_schemes()));
  list.push_back(shell::os_plugin());
  list.push_back(keyboard_layout_plugin::init());
  list.push_back(lockdown_lite_plugin::init(std::move(lockdown_lite)));
  list.push_back(io_plugin::init(options.io));
  list.push_back(battery_plugin::init());
  return list;
}

std::expected<void, std::string> setup(shell::App& app) {
  for (const SetupStep& step : kSetupSteps) {
    VK_DEBUG(kTarget, "setup step", tracing::field("step", step.name));
    if (auto done = step.run(app); !done) return done;
  }
  return {};
}

std::optional<context::AppContext> build_context_on_thread(const std::function<context::AppContext()>& builder) {
  ContextThread job{&builder, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) runtime::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

std::shared_ptr<shell::App> build(const RunOptions& options) {
  // The network manager's first client attempts run on the runtime while this thread opens the
  // display and starts the web engine; the main window, built later, waits for both. A display
  // that cannot be opened is reported where the application is run, after the context is built.
  auto& runtime = runtime::Runtime::current();
  auto manager_made = runtime.spawn(grpc_client::static_manager());
  auto backend = options.make_backend();
  const auto manager = runtime.block_on(std::move(manager_made));
  auto state = std::make_shared<AppState>(manager);
  const auto webview_copy = state->webview_copy;
  auto checks_after = after_main_page_load(*state);
  shell::Builder builder;
  builder.plugin(shell::single_instance_plugin([](shell::App& app, const shell::Launch& launch) {
    app.state<LaunchLog>()->second_instance(launch.argv, launch.cwd);
  }));
  install_panic_hook();
  builder.manage(std::move(state));
  builder.manage(std::make_shared<LaunchLog>());
  for (shell::Plugin& plugin : plugins(options, std::move(checks_after))) builder.plugin(std::move(plugin));
  builder.setup(setup);
  builder.invoke_handler(command::command_table());
  // The one application command a child web view's page script calls; its body checks the sender.
  builder.allow_from_any_page("send_info");

  auto context = build_context_on_thread(options.build_context);
  if (!context) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  const auto shared_context = std::make_shared<const context::AppContext>(std::move(*context));
  const auto& package = shared_context->package;
  const auto& icon = shared_context->default_window_icon;
  builder.info({.identifier = shared_context->configuration.identity.identifier,
                .product_name = package.name,
                .version = package.version.to_string(),
                .default_window_icon = shell::Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}}});
  builder.assets(std::make_shared<context::AssetTableProvider>(*shared_context->assets));
  builder.permission_check(permission_check(shared_context, webview_copy));

  if (!backend) runtime::panic("error while running application: " + backend.error().message());
  auto app = builder.build(*backend);
  if (!app) runtime::panic("error while running application: " + app.error().message());
  set_panic_app(*app);
  give_back_free_memory(**app);
  return *app;
}

int run(const RunOptions& options) {
  const auto app = build(options);
  // Kept past the application's end, which releases its states: the event log is written out
  // from here once everything else has ended.
  const auto state = app->state<AppState>();
  std::expected<int, shell::Error> status;
  {
    const ExitOnSignals signals(app);
    // Returns once the application has ended: its tasks, the lockdown executor and the recovery
    // log's queued writes among them, and its windows.
    status = app->run();
  }
  // The shell's error already reads "Failed to setup app: ...".
  if (!status) runtime::panic(status.error().message());
  // The children's rate limits (refused navigations, finished loads) go with the web-view service,
  // logging what they hold back while the event log's writers are still there. The shell's own
  // went with the application, and so did the repeat counts of its tasks (the ping's, the log
  // upload's); the network manager outlives everything, and logs its counts now.
  {
    std::lock_guard lock(state->webview_mutex);
    state->webview_service.reset();
  }
  state->network_manager->end_failure_runs();
  // Last: what was logged up to here, the application's end included, is written out before the
  // process ends.
  runtime::Runtime::current().block_on(command::drop_guards(*state));
  return *status;
}

void run_program(const RunOptions& options) {
  // Whatever this process and the processes it starts (the web engine's among them) create is this
  // user's alone from the start, in any folder: no loosened parent exposes it.
  ::umask(077);
  runtime::ignore_broken_pipe();
  runtime::compact_allocator();
  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  const auto entered = runtime->enter();
  // The lockdown's clipboard control acts on the display's real clipboard; without a display
  // the in-memory pasteboard stays.
  if (auto clipboard = macos_standin::XClipboard::connect()) macos_standin::use_pasteboard(*clipboard);
  const int status = run(options);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vk::app
