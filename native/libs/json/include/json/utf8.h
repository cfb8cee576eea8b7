#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vk::json {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to 4), or 0 when it
// starts with no well-formed sequence (a stray or overlong byte, a surrogate, a truncation).
std::size_t utf8_sequence_length(std::string_view text);

// The length of the longest prefix of `text` made of well-formed sequences; runs of ASCII are
// passed over sixteen bytes at a time.
std::size_t valid_utf8_prefix(std::string_view text);

bool valid_utf8(std::string_view text);

// Why bytes are not UTF-8: how many bytes from the start were valid, and how long the invalid
// sequence after them is (absent when the bytes end inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of 2 bytes from index 5", "incomplete utf-8 byte sequence from index 5".
  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing when `bytes` is well-formed UTF-8; else where and how it stops being so.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// `bytes` as text, every invalid sequence replaced by U+FFFD, as the operating system decodes.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vk::json
