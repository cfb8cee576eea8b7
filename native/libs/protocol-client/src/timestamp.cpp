/*
 * Offers the internal timestamp parser as a function returning a protobuf Timestamp, copying both
 * numbers across and passing the parser's error text on unchanged.
 */
#include "protocol-client/timestamp.h"

#include "time_text.h"

namespace vk::protocol {

std::expected<google::protobuf::Timestamp, std::string> parse_timestamp(std::string_view text) {
  auto instant = detail::parse_timestamp(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  google::protobuf::Timestamp timestamp;
  timestamp.set_seconds(instant->seconds);
  timestamp.set_nanos(instant->nanos);
  return timestamp;
}

}  // namespace vk::protocol
