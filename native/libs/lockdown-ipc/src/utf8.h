// UTF-8 validation with a message that names where the text stops being valid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vk::lockdown_ipc {

// Nothing when `bytes` is valid UTF-8; otherwise "invalid utf-8 sequence of N bytes from index I"
// (N being how many bytes starting at the first bad character make up the invalid sequence) or,
// when the text ends inside a character, "incomplete utf-8 byte sequence from index I". I is the
// length of the valid prefix.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vk::lockdown_ipc
