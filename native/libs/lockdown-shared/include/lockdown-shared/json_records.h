// Reading the JSON form of the lockdown's own records, which is not the protocol records' form:
// structs are objects whose unknown keys are skipped (or arrays of the field values in order),
// and tagged variants are written externally tagged: a variant without payload as its name in a
// JSON string, any other as an object with the single key of its name holding the payload.
// Errors carry the fixed texts of the json library ("missing field `k`", "unknown variant ...").
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace vk::lockdown_shared::json_records {

using Result = std::expected<void, json::Error>;

// A text: only a JSON string.
std::expected<std::string, json::Error> read_string(json::Reader& reader);
// null (nothing) or a JSON string.
std::expected<std::optional<std::string>, json::Error> read_optional_string(json::Reader& reader);
// A JSON integer in the signed 64-bit range (expecting text "i64").
std::expected<std::int64_t, json::Error> read_i64(json::Reader& reader);
// A JSON integer from `min` to `max`; `expecting` names the type in errors ("u32").
std::expected<std::int64_t, json::Error> read_integer(json::Reader& reader, std::int64_t min, std::int64_t max,
                                                      std::string_view expecting);

struct Field {
  std::string_view name;
  // Reads the field's value into the record under construction.
  std::function<Result(json::Reader&)> read;
  // How a missing key is treated: Required fails with "missing field", Optional leaves the
  // field absent (but a short array still fails), Defaulted leaves its default in both forms.
  enum class Missing { Required, Optional, Defaulted } missing = Missing::Required;
  // A second key that reads the same field (and counts as the same key for duplicates).
  std::string_view alias = {};
};

// A field reader that stores what `read` (a reader of one value) yields into `target`.
template <typename T, typename Read>
std::function<Result(json::Reader&)> into(T& target, Read read) {
  return [&target, read](json::Reader& reader) -> Result {
    auto value = read(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

// A struct: an object with its keys in any order, or an array of its field values in order.
// `expecting` names it in type errors ("struct AppInfo"), `length_text` in length errors
// ("struct AppInfo with 4 elements").
Result read_struct(json::Reader& reader, std::string_view expecting, std::string_view length_text,
                   std::span<const Field> fields);

struct Variant {
  std::string_view name;
  enum class Shape { Unit, Newtype, Struct } shape;
};

// An externally tagged variant. `read_payload(index, reader)` is called with the index of the
// named variant, and the reader standing at its payload for a Newtype or Struct variant; for a
// Unit variant the payload (null, when there is one) has already been read.
Result read_variant(json::Reader& reader, std::span<const Variant> variants,
                    const std::function<Result(std::size_t, json::Reader&)>& read_payload);

// Reads a whole text with `read`, then requires that only whitespace follows.
template <typename T, typename Read>
std::expected<T, json::Error> read_text(std::string_view text, Read&& read) {
  return json::read_document(text, [&](json::Reader& reader) -> std::expected<T, json::Error> {
    T value{};
    if (auto done = read(reader, value); !done) return std::unexpected(std::move(done.error()));
    return value;
  });
}

}  // namespace vk::lockdown_shared::json_records
