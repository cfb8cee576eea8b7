#pragma once

// The text forms of google.protobuf.Timestamp (RFC 3339 in UTC with +00:00) and
// google.protobuf.Duration ("1.500s").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vk::protocol::detail {

struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// Fails with "out of range integral type conversion attempted" for negative nanoseconds and
// "invalid or out-of-range datetime" outside the representable range. Nanoseconds from 1e9 to
// 2e9 - 1 on a second 59 are a leap second, written as second 60.
std::expected<void, std::string> append_timestamp(std::string& out, Instant instant);

// Any UTC offset ("Z" or +hh:mm / -hh:mm); fails with the parser's text.
std::expected<Instant, std::string> parse_timestamp(std::string_view text);

// Fails with "Duration has inconsistent signs" when seconds and nanoseconds differ in sign.
std::expected<void, std::string> append_duration(std::string& out, Instant duration);

std::expected<Instant, std::string> parse_duration(std::string_view text);

}  // namespace vk::protocol::detail
