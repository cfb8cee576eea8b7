#pragma once

// The preference tool `defaults`, run to its end with its output discarded.

#include <asio/awaitable.hpp>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "tool-runner/command_builder.h"

namespace vk::lockdown_macos {

using CommandOutcome = std::expected<void, tool_runner::CommandError>;

// `defaults` with the arguments.
tool_runner::CommandBuilder defaults(std::initializer_list<std::string_view> arguments);

// Runs the command to its end; what it printed is dropped.
asio::awaitable<CommandOutcome> run_to_end(tool_runner::CommandBuilder command);

}  // namespace vk::lockdown_macos
