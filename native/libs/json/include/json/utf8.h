#pragma once

#include <cstddef>
#include <string_view>

namespace vk::json {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it
// starts with no well-formed sequence (a stray or overlong byte, a surrogate, a truncation).
std::size_t utf8_sequence_length(std::string_view text);

// The length of the longest prefix of `text` made of well-formed sequences; runs of ASCII are
// passed over sixteen bytes at a time.
std::size_t valid_utf8_prefix(std::string_view text);

bool valid_utf8(std::string_view text);

}  // namespace vk::json
