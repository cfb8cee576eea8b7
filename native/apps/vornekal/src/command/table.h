#pragma once
// The command table: the application's 31 frontend commands by exact name, each with its mode
// (sync: run in the dispatch on the main thread; async: run as a task) and its argument keys.
// Plugin commands never reach it.

#include "shell/commands.h"

namespace vk::app::command {

shell::CommandTable command_table();

}  // namespace vk::app::command
