/*
 * Prints warnings under a fixed prefix and discards debug messages.
 */
#include "log.h"

#include <fmt/format.h>

namespace vk::shell::detail {

void log_warn(std::string_view message) { fmt::print(stderr, "WARN shell: {}\n", message); }

void log_debug(std::string_view) {}

}  // namespace vk::shell::detail
