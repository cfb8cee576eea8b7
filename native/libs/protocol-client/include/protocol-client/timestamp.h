#pragma once

// RFC 3339 date and time texts ("2024-05-01T10:00:00+02:00", "...Z") as protocol timestamps, by
// the same rules as the timestamps of the JSON form.

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

namespace vk::protocol {

// The instant in UTC, or the parser's error text.
std::expected<google::protobuf::Timestamp, std::string> parse_timestamp(std::string_view text);

}  // namespace vk::protocol
