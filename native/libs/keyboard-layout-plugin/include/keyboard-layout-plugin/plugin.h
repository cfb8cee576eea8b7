#pragma once
// The shell plugin "keyboard-layout": lists the machine's keyboard layouts and switches the
// active one where the platform allows it. On this platform both commands answer
// kOnlyOnWindows at once, in the routing call, and no layout is read or changed. No permission
// grants either command, so the frontend's calls are refused before they reach the plugin.

#include <string_view>

#include "shell/app.h"

namespace vk::keyboard_layout_plugin {

inline constexpr std::string_view kOnlyOnWindows = "This command is only available on Windows.";

shell::Plugin init();

}  // namespace vk::keyboard_layout_plugin
