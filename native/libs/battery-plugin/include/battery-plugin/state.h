#pragma once
// The battery plugin's managed state: the monitor and the reader, each behind its own
// asynchronous reader/writer lock. No path holds both: the monitor task takes only the reader's
// lock, start and stop only the monitor's.

#include <memory>
#include <optional>
#include <variant>

#include "battery-plugin/battery_level.h"
#include "runtime/channel.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "shell/app.h"

namespace vk::battery_plugin {

class BatteryMonitor {
 public:
  explicit BatteryMonitor(runtime::Clock& clock) : clock_(clock) {}

  // Starts a monitor task whose first tick comes at once and then one every 60 s. Replacing
  // the stored stop sender closes the previous task's channel, which ends that task.
  void start_monitor(const std::shared_ptr<shell::App>& app);
  // Sends the running task its stop message, if a task was started, and forgets the sender.
  void stop_monitor();

 private:
  runtime::Clock& clock_;
  std::optional<runtime::BroadcastSender<std::monostate>> stop_sender_;
};

struct BatteryState {
  BatteryState(BatteryLevel level, runtime::Clock& clock) : monitor(clock), reader(std::move(level)) {}

  runtime::AsyncRwLock monitor_lock;
  BatteryMonitor monitor;
  runtime::AsyncRwLock reader_lock;
  BatteryLevel reader;
};

}  // namespace vk::battery_plugin
