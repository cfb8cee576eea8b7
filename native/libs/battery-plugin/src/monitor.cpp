#include <chrono>

#include "battery-plugin/state.h"
#include "runtime/every.h"
#include "tracing/tracing.h"

namespace vk::battery_plugin {
namespace {

constexpr std::string_view kTarget = "battery_plugin::monitor";
constexpr std::chrono::seconds kTickPeriod{60};

// One tick: reads the battery under the reader's write lock and emits its status after
// releasing it. The application is held only to find the state and to emit, never across a wait,
// so that the monitor is never the one to let it go. False when the read failed or the
// application is gone, which ends the monitor.
asio::awaitable<bool> report_battery(const std::weak_ptr<shell::App>& app) {
  std::shared_ptr<BatteryState> state;
  if (const auto owner = app.lock()) state = owner->try_state<BatteryState>();
  if (!state) co_return false;
  std::expected<BatteryStatus, app_errors::InfoError> status;
  {
    auto reader = co_await state->reader_lock.write();
    status = state->reader.get_state();
  }
  if (!status) {
    VK_WARN(kTarget, "battery monitoring ended", tracing::field("error", status.error().message()));
    co_return false;
  }
  const auto owner = app.lock();
  if (!owner) co_return false;
  (void)owner->emit(kBatteryLevelEvent, to_json(*status));
  co_return true;
}

// Ticks every 60 s (the first at once) until a stop message arrives, its channel closes or a
// read fails. It holds the application only weakly, and ends once the application is gone.
asio::awaitable<void> monitor_task(std::weak_ptr<shell::App> app, runtime::BroadcastReceiver<std::monostate> stop,
                                   runtime::Clock& clock) {
  auto tick = [&] { return report_battery(app); };
  co_await runtime::every(kTickPeriod, clock, std::move(stop), tick);
}

}  // namespace

void BatteryMonitor::start_monitor(const std::shared_ptr<shell::App>& app) {
  auto sender = runtime::broadcast<std::monostate>(1);
  auto receiver = sender.subscribe();
  stop_sender_ = std::move(sender);
  app->spawn(monitor_task(app, std::move(receiver), clock_));
}

void BatteryMonitor::stop_monitor() {
  if (!stop_sender_) return;
  (void)stop_sender_->send(std::monostate{});
  stop_sender_.reset();
}

}  // namespace vk::battery_plugin
