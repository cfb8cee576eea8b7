#pragma once

// The assistant (Siri): "Assistant Enabled" of com.apple.assistant.support.

#include "lockdown-macos/defaults.h"

namespace vk::lockdown_macos::assistant_blocker {

// Writes the setting with -bool.
asio::awaitable<CommandOutcome> set_enabled(bool enabled);
// Reads it back: enabled when the number printed is not 0.
asio::awaitable<std::expected<bool, tool_runner::CommandError>> is_enabled();

}  // namespace vk::lockdown_macos::assistant_blocker
