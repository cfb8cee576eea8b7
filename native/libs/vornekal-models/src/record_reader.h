#pragma once

// The strict reading rules that every record of the exam and answer files shares, on the json
// library's pull reader. A record is an object (keys matched exactly, undeclared keys skipped, a
// repeated key refused the moment it is met, the first absent required key in declaration order
// refused at the closing brace) or an array of its values in declaration order. Values are read
// by their kind with the reader's exact error texts.

#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/error.h"
#include "json/fields.h"
#include "json/reader.h"

namespace vk::models::detail {

using Result = std::expected<void, json::Error>;

// An error about the character the reader stands on, the way a reader reports what it found
// where something else was due (columns count the characters consumed, so this one is next).
inline json::Error error_at_next(const json::Reader& reader, std::string_view message) {
  json::Error error = reader.error(std::string(message));
  ++error.column;
  return error;
}

// A record of a file format: its type texts and its keys in declaration order.
struct RecordShape {
  std::string_view type_text;   // "struct QzExam"
  std::string_view array_text;  // "struct QzExam with 62 elements"
  std::span<const std::string_view> keys;
  std::uint64_t optional_fields = 0;  // bit i: field i may be absent or null
};

// Bits for the optional fields of a record, by their positions.
template <std::same_as<int>... Index>
constexpr std::uint64_t optional_at(Index... index) {
  return ((std::uint64_t{1} << index) | ... | std::uint64_t{0});
}

// Reads one record; `read_field(i)` reads the value of field i with the reader standing at it.
template <class ReadField>
Result read_record(json::Reader& reader, const RecordShape& shape, ReadField&& read_field) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == json::Kind::Object) {
    if (auto open = reader.begin_object(); !open) return open;
    json::Fields fields(shape.keys);
    for (;;) {
      const auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto index = fields.find(**key);
      if (!index) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      if (!fields.mark(*index)) return std::unexpected(reader.error(json::duplicate_field(shape.keys[*index])));
      if (auto value = read_field(*index); !value) return value;
    }
    const auto missing = fields.first_missing([&](std::size_t i) { return ((shape.optional_fields >> i) & 1) == 0; });
    if (missing) return std::unexpected(reader.error(json::missing_field(shape.keys[*missing])));
    return {};
  }

  if (*kind == json::Kind::Array) {
    if (auto open = reader.begin_array(); !open) return open;
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      const auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(reader.error(json::invalid_length(i, shape.array_text)));
      if (auto value = read_field(i); !value) return value;
    }
    const auto surplus = reader.next_element();
    if (!surplus) return std::unexpected(surplus.error());
    if (*surplus) return std::unexpected(error_at_next(reader, json::syntax::kTrailingCharacters));
    return {};
  }

  return std::unexpected(reader.invalid_type(shape.type_text));
}

// ---- values -----------------------------------------------------------------------------------

inline Result read_value(json::Reader& reader, std::string& out) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("a string"));
  const auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  out.assign(*text);
  return {};
}

inline Result read_value(json::Reader& reader, bool& out) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Bool) return std::unexpected(reader.invalid_type("a boolean"));
  const auto value = reader.read_bool();
  if (!value) return std::unexpected(value.error());
  out = *value;
  return {};
}

inline Result read_value(json::Reader& reader, double& out) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Number) return std::unexpected(reader.invalid_type("f64"));
  const auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  out = number->as_double();
  return {};
}

template <class T>
constexpr std::string_view integer_type_text() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

// A JSON integer within T's range. A fraction, an exponent or an integer beyond every 64-bit
// range is a wrong type; an integer outside T's range a wrong value.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result read_value(json::Reader& reader, T& out) {
  constexpr std::string_view expecting = integer_type_text<T>();
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Number) return std::unexpected(reader.invalid_type(expecting));
  const auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  if (!number->integral) return std::unexpected(reader.error(json::invalid_type(number->describe(), expecting)));
  if constexpr (std::is_signed_v<T>) {
    if (const auto value = number->as_integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*value);
      return {};
    }
  } else if (!number->negative && number->magnitude <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(number->magnitude);
    return {};
  }
  return std::unexpected(reader.error(json::invalid_value(number->describe(), expecting)));
}

// A setting code: an unsigned 8-bit integer, then decoded by `decode` (code to
// std::expected<E, std::string>).
template <class E, class Decode>
Result read_code(json::Reader& reader, E& out, Decode decode) {
  std::uint8_t code = 0;
  if (auto read = read_value(reader, code); !read) return read;
  auto value = decode(code);
  if (!value) return std::unexpected(reader.error(std::move(value.error())));
  out = *value;
  return {};
}

// An enum given by one of its names: a JSON string, or an object whose one key is the name and
// whose value is null. `names` are in the enum's declaration order.
template <class E>
Result read_named(json::Reader& reader, E& out, std::span<const std::string_view> names) {
  const auto find = [&](std::string_view name) -> Result {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(reader.error(json::unknown_variant(name, names)));
  };

  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::String) {
    const auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    return find(*name);
  }
  if (*kind != json::Kind::Object) return std::unexpected(error_at_next(reader, json::syntax::kExpectedValue));

  if (auto open = reader.begin_object(); !open) return open;
  const auto identifier = reader.peek();
  if (!identifier) return std::unexpected(identifier.error());
  if (*identifier != json::Kind::String) return std::unexpected(reader.invalid_type("variant identifier"));
  const auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  if (auto found = find(**key); !found) return found;
  const auto payload = reader.peek();
  if (!payload) return std::unexpected(payload.error());
  if (*payload != json::Kind::Null) return std::unexpected(reader.invalid_type("unit"));
  if (auto null = reader.read_null(); !null) return null;
  // Only the closing brace may follow the one key.
  const auto next = reader.peek();
  const json::Error pending = next ? error_at_next(reader, json::syntax::kExpectedValue) : next.error();
  const auto end = reader.next_key();
  if (end && !*end) return {};
  if (end || pending.message == json::syntax::kExpectedValue) return std::unexpected(pending);
  return std::unexpected(end.error());
}

// A list: each element read by `read_element(reader, element)`.
template <class T, class ReadElement>
Result read_list(json::Reader& reader, std::vector<T>& out, ReadElement&& read_element) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Array) return std::unexpected(reader.invalid_type("a sequence"));
  if (auto open = reader.begin_array(); !open) return open;
  for (;;) {
    const auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto element = read_element(reader, out.emplace_back()); !element) return element;
  }
}

template <class T>
Result read_list(json::Reader& reader, std::vector<T>& out) {
  return read_list(reader, out, [](json::Reader& r, T& element) { return read_value(r, element); });
}

// An optional value: null gives none, any other value is read by `read_present(reader, value)`.
template <class T, class ReadPresent>
Result read_optional(json::Reader& reader, std::optional<T>& out, ReadPresent&& read_present) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Null) {
    out.reset();
    return reader.read_null();
  }
  return read_present(reader, out.emplace());
}

template <class T>
Result read_optional(json::Reader& reader, std::optional<T>& out) {
  return read_optional(reader, out, [](json::Reader& r, T& value) { return read_value(r, value); });
}

template <class T>
Result read_optional_list(json::Reader& reader, std::optional<std::vector<T>>& out) {
  return read_optional(reader, out, [](json::Reader& r, std::vector<T>& list) { return read_list(r, list); });
}

// Reads a whole text as one record of type T with `read(reader, record)`; only whitespace may
// surround it.
template <class T, class Read>
std::expected<T, json::Error> read_text(std::string_view text, Read&& read) {
  return json::read_document(text, [&](json::Reader& reader) -> std::expected<T, json::Error> {
    T record;
    if (auto done = read(reader, record); !done) return std::unexpected(std::move(done.error()));
    return record;
  });
}

}  // namespace vk::models::detail
