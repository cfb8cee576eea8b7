#pragma once
// The shell's few log lines, written to standard error.

#include <string_view>

namespace vk::shell::detail {

void log_warn(std::string_view message);
void log_debug(std::string_view message);

}  // namespace vk::shell::detail
