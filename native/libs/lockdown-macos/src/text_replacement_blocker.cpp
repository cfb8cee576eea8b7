/*
 * Sets `WebAutomaticTextReplacementEnabled` to 0 in the global domain (`-g`) and deletes it again;
 * a value set before write() is not brought back.
 */
#include "lockdown-macos/text_replacement_blocker.h"

namespace vk::lockdown_macos::text_replacement_blocker {

asio::awaitable<CommandOutcome> write() {
  auto command = defaults({"write", "-g", "WebAutomaticTextReplacementEnabled", "0"});
  co_return co_await run_to_end(std::move(command));
}

asio::awaitable<CommandOutcome> remove() {
  auto command = defaults({"delete", "-g", "WebAutomaticTextReplacementEnabled"});
  co_return co_await run_to_end(std::move(command));
}

}  // namespace vk::lockdown_macos::text_replacement_blocker
