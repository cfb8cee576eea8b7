/*
 * Wires the battery commands, the setup and the exit hook into one shell plugin. Setup creates the
 * reader and registers BatteryState, which the commands then look up and use under the lock of the
 * part they need.
 */
#include "battery-plugin/plugin.h"

#include "shell/commands.h"

namespace vk::battery_plugin {
namespace {

shell::CommandTable command_table() {
  shell::CommandTable table;
  table.async("has_battery", [](shell::Invocation& inv) -> asio::awaitable<std::expected<bool, app_errors::InfoError>> {
    auto state = inv.app().state<BatteryState>();
    // A shared lock is enough for listing, but it waits while a monitor tick holds the write lock.
    auto reader = co_await state->reader_lock.read();
    co_return state->reader.has_battery();
  });
  table.async("start_battery_monitoring", [](shell::Invocation& inv) -> asio::awaitable<void> {
    auto state = inv.app().state<BatteryState>();
    // Starting replaces the stored stop sender, so starts and stops must exclude each other.
    auto monitor = co_await state->monitor_lock.write();
    state->monitor.start_monitor(inv.app_handle());
  });
  table.async("stop_battery_monitoring", [](shell::Invocation& inv) -> asio::awaitable<void> {
    auto state = inv.app().state<BatteryState>();
    auto monitor = co_await state->monitor_lock.write();
    state->monitor.stop_monitor();
  });
  return table;
}

// At exit the running monitor is stopped. The hook runs on the event loop's thread and never
// waits: while a start or stop holds the monitor, that call decides what runs.
void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exiting) return;
  auto state = app.try_state<BatteryState>();
  // There is no state when setup has not registered it, and then no monitor to stop.
  if (!state) return;
  if (auto monitor = state->monitor_lock.try_write()) state->monitor.stop_monitor();
}

}  // namespace

shell::Plugin init() { return init(Options{}); }

shell::Plugin init(Options options) {
  // The router's copies share this one table, which is constant after it is built.
  auto table = std::make_shared<const shell::CommandTable>(command_table());
  return shell::Plugin{
      .name = "battery",
      .setup = [options](shell::App& app) -> std::expected<void, std::string> {
        auto level = BatteryLevel::create(options.roots);
        // Returning before manage leaves no BatteryState registered after a failure.
        if (!level) return std::unexpected(level.error().message());
        runtime::Clock& clock = options.clock ? *options.clock : runtime::default_clock();
        app.manage(std::make_shared<BatteryState>(std::move(*level), clock));
        return {};
      },
      .router = [table](shell::Invocation& inv) { return (*table)(inv); },
      .on_run_event = on_run_event,
  };
}

}  // namespace vk::battery_plugin
