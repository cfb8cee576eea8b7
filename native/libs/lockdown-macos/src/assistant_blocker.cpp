/*
 * Builds `defaults` write and read commands for one boolean preference and awaits them, passing a
 * failed command's error on to the caller.
 */
#include "lockdown-macos/assistant_blocker.h"

namespace vk::lockdown_macos::assistant_blocker {

asio::awaitable<CommandOutcome> set_enabled(bool enabled) {
  const std::string_view value = enabled ? "true" : "false";
  auto command = defaults({"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", value});
  co_return co_await run_to_end(std::move(command));
}

asio::awaitable<std::expected<bool, tool_runner::CommandError>> is_enabled() {
  auto command = defaults({"read", "com.apple.assistant.support", "Assistant Enabled"});
  // The named group takes the digits out of the printed text, so "1" reads as enabled and "0" as
  // disabled.
  std::string pattern = R"((?P<value>\d+))";
  auto value = co_await std::move(command).execute_and_get_default_value(std::move(pattern));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return *value != 0;
}

}  // namespace vk::lockdown_macos::assistant_blocker
