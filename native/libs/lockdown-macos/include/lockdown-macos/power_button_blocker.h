#pragma once

// The power button's immediate screen lock: DisableScreenLockImmediate of com.apple.loginwindow.

#include "lockdown-macos/defaults.h"

namespace vk::lockdown_macos::power_button_blocker {

// Writes 1, which turns the immediate lock off.
asio::awaitable<CommandOutcome> write();
// Deletes the key again.
asio::awaitable<CommandOutcome> remove();

}  // namespace vk::lockdown_macos::power_button_blocker
