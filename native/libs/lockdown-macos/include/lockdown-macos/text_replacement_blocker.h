#pragma once

// Automatic text replacement: WebAutomaticTextReplacementEnabled of the global domain.

#include "lockdown-macos/defaults.h"

namespace vk::lockdown_macos::text_replacement_blocker {

// Writes 0, which turns replacement off.
asio::awaitable<CommandOutcome> write();
// Deletes the key again.
asio::awaitable<CommandOutcome> remove();

}  // namespace vk::lockdown_macos::text_replacement_blocker
