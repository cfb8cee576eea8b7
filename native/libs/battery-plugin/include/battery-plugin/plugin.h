#pragma once
// The shell plugin "battery": tells the frontend whether the machine has a battery and, once the
// frontend starts monitoring, sends the event "battery_level" at once and then every 60 s until
// monitoring stops or the application exits. Its own setup creates the battery reader (a failure
// stops the application from starting) and registers the managed state BatteryState.

#include "battery-plugin/state.h"
#include "shell/app.h"

namespace vk::battery_plugin {

struct Options {
  // Where the battery reader looks; the system's power supplies by default.
  macos_standin::BatteryReader::Roots roots;
  // The clock of the monitor's ticks; the real one when null. It must outlive the application.
  runtime::Clock* clock = nullptr;
};

shell::Plugin init();
shell::Plugin init(Options options);

}  // namespace vk::battery_plugin
