/*
 * Reads records from a json::Reader, stopping at the first error and returning it. read_struct
 * accepts an object, or an array with the values in field order; read_variant accepts a bare name
 * or an object with one key. Both leave the values to functions that the caller supplies, for
 * which the string and integer readers here can serve. Errors take their position from where the
 * reader stands, so value types are checked with peek before anything is consumed.
 */
#include "lockdown-shared/json_records.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "json/error.h"

namespace vk::lockdown_shared::json_records {
namespace {

// An error at the character the reader stands on (which is known to exist), the way a reader
// reports what it found where something else was due.
json::Error error_at_next(const json::Reader& reader, std::string_view message) {
  json::Error error = reader.error(std::string(message));
  ++error.column;
  return error;
}

// After a variant's payload only the closing brace may follow; a second key or any other
// character is "expected value" at that character.
Result expect_variant_end(json::Reader& reader) {
  const auto next = reader.peek();
  // Built before next_key moves the reader, because the position would be lost afterwards. If peek
  // found a character, this error is returned for everything but the closing brace. If peek itself
  // failed with another message, the error of next_key is returned instead.
  const json::Error pending = next ? error_at_next(reader, json::syntax::kExpectedValue) : next.error();
  const auto key = reader.next_key();
  if (key && !*key) return {};
  if (key || pending.message == json::syntax::kExpectedValue) return std::unexpected(pending);
  return std::unexpected(key.error());
}

}  // namespace

std::expected<std::string, json::Error> read_string(json::Reader& reader) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("a string"));
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

std::expected<std::optional<std::string>, json::Error> read_optional_string(json::Reader& reader) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::Null) {
    // The null must be consumed as well as recognised, or the next read would meet it again.
    if (auto null = reader.read_null(); !null) return std::unexpected(null.error());
    return std::nullopt;
  }
  return read_string(reader);
}

std::expected<std::int64_t, json::Error> read_i64(json::Reader& reader) {
  return read_integer(reader, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                      "i64");
}

std::expected<std::int64_t, json::Error> read_integer(json::Reader& reader, std::int64_t min, std::int64_t max,
                                                      std::string_view expecting) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Number) return std::unexpected(reader.invalid_type(expecting));
  const auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  // No value comes back for a number that is out of range or not an integer, and the integral flag
  // then picks the error. For a range of 0 to 100, 300 is reported as an invalid value and 2.5 as
  // an invalid type.
  if (auto value = number->as_integer(min, max)) return *value;
  // An integer beyond the range is a wrong value; a fraction, an exponent or an integer too
  // negative to be held as one is a wrong type.
  const auto text = number->integral ? json::invalid_value(number->describe(), expecting)
                                     : json::invalid_type(number->describe(), expecting);
  return std::unexpected(reader.error(text));
}

// Calls field->read for each value present, so a field that is left out keeps whatever its target
// held before. The two forms treat absence differently: an object fails only for a field marked
// Required, while an array that ends early passes over only those marked Defaulted.
Result read_struct(json::Reader& reader, std::string_view expecting, std::string_view length_text,
                   std::span<const Field> fields) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == json::Kind::Object) {
    if (auto open = reader.begin_object(); !open) return open;
    // Marks fields by index, so a name and its alias count as the same field: a record that has
    // both is rejected as a duplicate, reported under the main name.
    std::vector<bool> seen(fields.size());
    for (;;) {
      const auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
        return f.name == **key || (!f.alias.empty() && f.alias == **key);
      });
      if (field == fields.end()) {
        // The value of an unknown key has to be skipped too, since next_key expects to stand after
        // it.
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      const auto index = static_cast<std::size_t>(field - fields.begin());
      if (seen[index]) return std::unexpected(reader.error(json::duplicate_field(field->name)));
      seen[index] = true;
      if (auto read = field->read(reader); !read) return read;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].missing == Field::Missing::Required) {
        return std::unexpected(reader.error(json::missing_field(fields[i].name)));
      }
    }
    return {};
  }

  if (*kind == json::Kind::Array) {
    if (auto open = reader.begin_array(); !open) return open;
    // Once the array has ended, the remaining fields take their defaults where they have one.
    std::optional<std::size_t> found;
    // found holds the number of elements once the array has ended, and next_element is not asked
    // again after that. With three fields and the input [7], field 0 is read and found becomes 1
    // at field 1; fields 1 and 2 must then both be Defaulted, or the error reports length 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!found) {
        const auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) found = i;
      }
      if (found) {
        if (fields[i].missing == Field::Missing::Defaulted) continue;
        return std::unexpected(reader.error(json::invalid_length(*found, length_text)));
      }
      if (auto read = fields[i].read(reader); !read) return read;
    }
    if (found) return {};
    // Reached only when every field got an element. This call is still needed for an array of
    // exactly the right length, as it is what moves the reader past the closing bracket.
    const auto surplus = reader.next_element();
    if (!surplus) return std::unexpected(surplus.error());
    if (*surplus) return std::unexpected(error_at_next(reader, json::syntax::kTrailingCharacters));
    return {};
  }

  return std::unexpected(reader.invalid_type(expecting));
}

// Finds the variant's index by name and passes it to read_payload, which reads the payload from
// the same reader. A bare string is accepted only for a Unit variant; an object works for all
// shapes, with null as the payload of a Unit.
Result read_variant(json::Reader& reader, std::span<const Variant> variants,
                    const std::function<Result(std::size_t, json::Reader&)>& read_payload) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const Variant& v : variants) names.push_back(v.name);
  const auto find = [&](std::string_view name) -> std::expected<std::size_t, json::Error> {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::unexpected(reader.error(json::unknown_variant(name, names)));
    return static_cast<std::size_t>(it - names.begin());
  };

  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == json::Kind::String) {
    const auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    const auto index = find(*name);
    if (!index) return std::unexpected(index.error());
    switch (variants[*index].shape) {
      // Nothing is left to read for a Unit here, and in the object form its null has been consumed
      // before the call. So read_payload must not take anything from the reader for such an index.
      case Variant::Shape::Unit: return read_payload(*index, reader);
      case Variant::Shape::Newtype: return std::unexpected(reader.error(json::invalid_type("unit variant", "newtype variant")));
      case Variant::Shape::Struct: return std::unexpected(reader.error(json::invalid_type("unit variant", "struct variant")));
    }
  }

  if (*kind != json::Kind::Object) return std::unexpected(error_at_next(reader, json::syntax::kExpectedValue));
  if (auto open = reader.begin_object(); !open) return open;
  const auto identifier = reader.peek();
  if (!identifier) return std::unexpected(identifier.error());
  if (*identifier != json::Kind::String) return std::unexpected(reader.invalid_type("variant identifier"));
  // The peek has already seen a string, so next_key yields a key and not the end of the object,
  // which is what lets find dereference it.
  const auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  const auto index = find(**key);
  if (!index) return std::unexpected(index.error());
  if (variants[*index].shape == Variant::Shape::Unit) {
    const auto payload = reader.peek();
    if (!payload) return std::unexpected(payload.error());
    if (*payload != json::Kind::Null) return std::unexpected(reader.invalid_type("unit"));
    if (auto null = reader.read_null(); !null) return null;
  }
  if (auto read = read_payload(*index, reader); !read) return read;
  return expect_variant_end(reader);
}

}  // namespace vk::lockdown_shared::json_records
