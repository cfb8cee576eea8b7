/*
 * Sets the `DisableScreenLockImmediate` key of `com.apple.loginwindow` to 1 with `defaults`, and
 * deletes it again; a value that stood there before write() is not brought back.
 */
#include "lockdown-macos/power_button_blocker.h"

namespace vk::lockdown_macos::power_button_blocker {

asio::awaitable<CommandOutcome> write() {
  auto command = defaults({"write", "com.apple.loginwindow", "DisableScreenLockImmediate", "1"});
  co_return co_await run_to_end(std::move(command));
}

asio::awaitable<CommandOutcome> remove() {
  auto command = defaults({"delete", "com.apple.loginwindow", "DisableScreenLockImmediate"});
  co_return co_await run_to_end(std::move(command));
}

}  // namespace vk::lockdown_macos::power_button_blocker
