#pragma once

// The system's JSON form of every protocol message, driven by the message descriptors: keys in
// lower camel case in field order, every plain scalar written also at its default, 64-bit
// integers as decimal strings, enums as codes, shortest floats, timestamps in RFC 3339 with
// +00:00, map entries in ascending key order; read strictly (unknown and repeated keys are
// errors) with the reader's exact texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "json/reader.h"
#include "json/writer.h"

namespace vk::protocol {

// Appends the message's JSON object. On failure (an undefined enum code: "Invalid variant 7";
// a timestamp or duration that cannot be written) the error text is returned and whatever was
// appended is to be discarded by the caller.
std::expected<void, std::string> write_json(const google::protobuf::Message& message, json::Writer& writer);

// The message's JSON object as a text, or the error text.
std::expected<std::string, std::string> to_json(const google::protobuf::Message& message);

// Reads one JSON value as the message, from a reader standing inside a larger text. The message
// is cleared first; after a failure its content is unspecified.
std::expected<void, json::Error> read_json(json::Reader& reader, google::protobuf::Message& message);

// Reads a whole text (whitespace around the value allowed) as the message. On failure the
// message is left untouched. The error's text() ends with the position; its message is the
// text without it (for input that had already been parsed elsewhere).
std::expected<void, json::Error> from_json(std::string_view text, google::protobuf::Message& message);

// Reads a whole text as the message in place, without a temporary: the message is cleared
// first; after a failure its content is unspecified.
std::expected<void, json::Error> read_text(std::string_view text, google::protobuf::Message& message);

template <typename M>
std::expected<M, json::Error> parse_json(std::string_view text) {
  M message;
  if (auto read = read_text(text, message); !read) return std::unexpected(std::move(read.error()));
  return message;
}

// For the field tables of vk::json, writing only: a field that holds a protocol message, or
// points to one (as the messages of an arena are held), in the message's JSON form. Its write
// fails as write_json does.
struct MessageCodec {
  std::expected<void, std::string> write(json::Writer& writer, const google::protobuf::Message& message) const {
    return write_json(message, writer);
  }
  std::expected<void, std::string> write(json::Writer& writer, const google::protobuf::Message* message) const {
    return write_json(*message, writer);
  }
};

// A float given as text, as the JSON form accepts it in a string: an optional sign, then digits
// with an optional point and exponent, or inf, infinity or nan in any letter case; beyond the
// range an infinity. Nothing for any other text.
std::optional<float> parse_float32_text(std::string_view text);

// Reads an enum value on its own: its name (exact letter case) or its code.
std::expected<int, json::Error> read_enum_json(json::Reader& reader,
                                               const google::protobuf::EnumDescriptor& descriptor);

}  // namespace vk::protocol
