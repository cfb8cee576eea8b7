#pragma once
// The shell plugin "keyboard-layout". Its commands and its own setup come with its subsystem; until then it
// is registered with its name only, and the shell answers its commands as not found.

#include "shell/app.h"

namespace vk::keyboard_layout_plugin {

shell::Plugin init();

}  // namespace vk::keyboard_layout_plugin
