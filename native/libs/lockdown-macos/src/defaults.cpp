/*
 * Builds commands for the `defaults` tool and runs a command to its end, dropping the output and
 * passing on only success or the error.
 */
#include "lockdown-macos/defaults.h"

namespace vk::lockdown_macos {

tool_runner::CommandBuilder defaults(std::initializer_list<std::string_view> arguments) {
  return tool_runner::CommandBuilder("defaults").args(arguments);
}

asio::awaitable<CommandOutcome> run_to_end(tool_runner::CommandBuilder command) {
  auto output = co_await std::move(command).execute();
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return CommandOutcome{};
}

}  // namespace vk::lockdown_macos
