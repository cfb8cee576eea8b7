#pragma once

// The protobuf wire form, held to rules stricter than libprotobuf's: a float or double field
// holding -0.0 is left out like +0.0, and a decoded field of a known tag must arrive with its
// own wire type.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace vk::protocol {

// Appends the message's encoding.
void encode(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);
// The exact size of the encoding.
std::size_t encoded_length(const google::protobuf::Message& message);

// Decodes the bytes into the message (cleared first). A failure is the decoding error's text,
// "failed to decode Protobuf message: " followed by the fields it arose in and the cause, as in
// "CheckDeprecationResponse.is_deprecated: invalid wire type: LengthDelimited (expected Varint)".
std::expected<void, std::string> decode(std::string_view bytes, google::protobuf::Message& message);

}  // namespace vk::protocol
