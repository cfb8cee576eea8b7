#pragma once
// The shell plugin "io". Its commands and its own setup come with its subsystem; until then it
// is registered with its name only, and the shell answers its commands as not found.

#include "shell/app.h"

namespace vk::io_plugin {

shell::Plugin init();

}  // namespace vk::io_plugin
