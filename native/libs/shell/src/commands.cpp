/*
 * Runs the entry registered under an invocation's name, returning false if none exists; a
 * mismatched key count is fatal.
 */
#include "shell/commands.h"

namespace vk::shell {

bool CommandTable::operator()(Invocation& inv) const {
  auto it = entries_.find(inv.name());
  if (it == entries_.end()) return false;
  it->second(inv);
  return true;
}

void detail::wrong_key_count(const std::string& command) {
  fatal("command " + command + " is registered with a key count that differs from its parameters");
}

}  // namespace vk::shell
