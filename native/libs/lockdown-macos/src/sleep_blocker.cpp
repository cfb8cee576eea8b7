/*
 * Holds off display, idle, disk and system sleep by keeping a `caffeinate` child running, until
 * end() kills it.
 */
#include "lockdown-macos/sleep_blocker.h"

namespace vk::lockdown_macos {

std::expected<SleepBlocker, tool_runner::CommandError> SleepBlocker::block(const asio::any_io_executor& executor) {
  auto child = tool_runner::CommandBuilder("caffeinate").args({"-d", "-i", "-m", "-s"}).spawn(executor);
  if (!child) return std::unexpected(std::move(child.error()));
  return SleepBlocker(std::move(*child));
}

asio::awaitable<std::expected<void, std::string>> SleepBlocker::end() {
  if (auto killed = child_.kill(); !killed) co_return std::unexpected(killed.error().to_string());
  // Waiting after the kill collects the child's exit status; how it exited is not examined, only
  // whether the wait worked.
  auto status = co_await child_.wait();
  if (!status) co_return std::unexpected(status.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace vk::lockdown_macos
