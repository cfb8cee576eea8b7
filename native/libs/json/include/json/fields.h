#pragma once

// A JSON record declared once: a table of its fields, each a key bound to a member, that both
// reads and writes it. Read, a record is an object (keys matched exactly, keys it lacks skipped
// with their values, a repeated key refused when it is met, the first absent required key in
// declaration order refused at the closing brace) or an array of its values in declaration
// order. Written, it is an object with every key in declaration order, an absent optional value
// as null. Externally tagged variants (a unit variant as its name in a string, any other as an
// object whose one key is its name) have tables of their own; the same tables also write
// adjacently tagged variants. Errors carry the shared texts. The tables also give what a record
// is shown as elsewhere (a debug form): each field by its member's name, visited in order.
//
// A type takes part by its kind: strings, booleans, doubles, integers, std::optional and
// std::vector of such, a record with a table (`json_record(const T*)`, found by argument-
// dependent lookup and constexpr), a type with hooks (`json_read(Reader&, T&)` and
// `json_write(Writer&, const T&)`), or a type with members `static read_json(Reader&)` and
// `write_json(Writer&) const`. A codec whose write can fail returns a WriteResult; a record with
// such a field is written only with write_record, which then returns the first failure.

#include <array>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vk::json {

using Result = std::expected<void, Error>;
// What writing a value that can fail gives: nothing, or the failure's text; what was written so
// far is then to be discarded.
using WriteResult = std::expected<void, std::string>;

// An error about the character the reader stands on, the way a reader reports what it found
// where something else was due (columns count the characters consumed, so this one is next).
inline Error error_at_next(const Reader& reader, std::string_view message) {
  Error error = reader.error(std::string(message));
  ++error.column;
  return error;
}

template <class T>
Result read_value(Reader& reader, T& out);
template <class T>
void write_value(Writer& writer, const T& value);

// ---- fields and records ----------------------------------------------------------------------

// How an absent key is treated: Required fails with "missing field"; Optional leaves the value
// absent in an object (a short array still fails); Defaulted keeps the member's default in both
// forms, also when the array ends early.
enum class Missing { Required, Optional, Defaulted };

// Reads and writes a value by its type.
struct ByType {
  template <class T>
  Result read(Reader& reader, T& out) const {
    return read_value(reader, out);
  }
  template <class T>
  void write(Writer& writer, const T& value) const {
    write_value(writer, value);
  }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Record, class T, class Codec>
struct Field {
  using record_type = Record;
  // Whether writing the field can fail: its codec's write returns a WriteResult.
  static constexpr bool fallible =
      !std::is_void_v<decltype(std::declval<const Codec&>().write(std::declval<Writer&>(), std::declval<const T&>()))>;

  std::string_view key;
  T Record::*member;
  Codec codec;
  Missing missing;
  std::string_view alias = {};        // a second key for the same field, read only
  std::string_view member_name = {};  // the name a debug form shows, where it is not the key

  constexpr Field defaulted() const {
    Field f = *this;
    f.missing = Missing::Defaulted;
    return f;
  }
  constexpr Field also_read_as(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
  constexpr Field shown_as(std::string_view name) const {
    Field f = *this;
    f.member_name = name;
    return f;
  }
  constexpr std::string_view shown_name() const { return member_name.empty() ? key : member_name; }

  Result read(Reader& reader, Record& record) const { return codec.read(reader, record.*member); }
  auto write(Writer& writer, const Record& record) const { return codec.write(writer, record.*member); }
};

// A field read and written by its type; a std::optional member may be absent.
template <class Record, class T>
constexpr Field<Record, T, ByType> field(std::string_view key, T Record::*member) {
  return {key, member, {}, is_optional_v<T> ? Missing::Optional : Missing::Required};
}

// A field read and written by `codec` (read(Reader&, T&) and write(Writer&, const T&)).
template <class Record, class T, class Codec>
constexpr Field<Record, T, Codec> field(std::string_view key, T Record::*member, Codec codec) {
  return {key, member, codec, is_optional_v<T> ? Missing::Optional : Missing::Required};
}

template <class Record, class... Fs>
struct RecordTable {
  static constexpr std::size_t size = sizeof...(Fs);
  static constexpr bool fallible = (Fs::fallible || ...);

  std::string_view type_text;  // "struct AppInfo"
  std::tuple<Fs...> fields;
  std::array<std::string_view, size> keys;
  std::array<std::string_view, size> aliases;
  std::array<Missing, size> missing;

  constexpr RecordTable(std::string_view type, Fs... f)
      : type_text(type), fields(f...), keys{f.key...}, aliases{f.alias...}, missing{f.missing...} {}

  // The field a key names, by its key or its alias.
  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < size; ++i) {
      if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return i;
    }
    return std::nullopt;
  }

  // "struct AppInfo with 4 elements", the expectation of an array too short.
  std::string length_text() const {
    return std::string(type_text) + " with " + std::to_string(size) + (size == 1 ? " element" : " elements");
  }

  Result read_field(std::size_t index, Reader& reader, Record& record) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Result result;
      ((index == I ? (void)(result = std::get<I>(fields).read(reader, record)) : void()), ...);
      return result;
    }
    (std::index_sequence_for<Fs...>{});
  }

  // Writes each field's key and value in order; with fields that can fail, up to the first
  // failure, which it returns.
  auto write_fields(Writer& writer, const Record& record) const {
    if constexpr (fallible) {
      WriteResult written;
      const auto write_one = [&](const auto& f) -> WriteResult {
        writer.key(f.key);
        if constexpr (std::remove_cvref_t<decltype(f)>::fallible) {
          return f.write(writer, record);
        } else {
          f.write(writer, record);
          return {};
        }
      };
      std::apply([&](const auto&... f) { (void)((written = write_one(f)) && ...); }, fields);
      return written;
    } else {
      std::apply([&](const auto&... f) { ((writer.key(f.key), f.write(writer, record)), ...); }, fields);
    }
  }

  // Calls visit(field, value) for each field in order, with the record's value of it.
  template <class Visit>
  void for_each_field(const Record& record, Visit&& visit) const {
    std::apply([&](const auto&... f) { (visit(f, record.*f.member), ...); }, fields);
  }
};

// The table of a record named `type_text` in type errors ("struct AppInfo"); its fields in
// declaration order.
template <class F, class... Fs>
constexpr auto record(std::string_view type_text, F first, Fs... rest) {
  using Record = typename F::record_type;
  static_assert((std::is_same_v<Record, typename Fs::record_type> && ...), "fields of one record");
  return RecordTable<Record, F, Fs...>(type_text, first, rest...);
}

template <class Record, class... Fs>
Result read_record(Reader& reader, Record& out, const RecordTable<Record, Fs...>& table) {
  constexpr std::size_t size = sizeof...(Fs);
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == Kind::Object) {
    if (auto open = reader.begin_object(); !open) return open;
    std::bitset<size> seen;
    for (;;) {
      const auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      const auto index = table.find(**key);
      if (!index) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      if (seen[*index]) return std::unexpected(reader.error(duplicate_field(table.keys[*index])));
      seen.set(*index);
      if (auto read = table.read_field(*index, reader, out); !read) return read;
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (!seen[i] && table.missing[i] == Missing::Required) {
        return std::unexpected(reader.error(missing_field(table.keys[i])));
      }
    }
    return {};
  }

  if (*kind == Kind::Array) {
    if (auto open = reader.begin_array(); !open) return open;
    // Once the array has ended, the remaining fields keep their defaults where they may.
    std::optional<std::size_t> ended;
    for (std::size_t i = 0; i < size; ++i) {
      if (!ended) {
        const auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) ended = i;
      }
      if (ended) {
        if (table.missing[i] == Missing::Defaulted) continue;
        return std::unexpected(reader.error(invalid_length(*ended, table.length_text())));
      }
      if (auto read = table.read_field(i, reader, out); !read) return read;
    }
    if (ended) return {};
    const auto surplus = reader.next_element();
    if (!surplus) return std::unexpected(surplus.error());
    if (*surplus) return std::unexpected(error_at_next(reader, syntax::kTrailingCharacters));
    return {};
  }

  return std::unexpected(reader.invalid_type(table.type_text));
}

// Writes the record as an object. A record with a field that can fail returns a WriteResult.
template <class Record, class... Fs>
auto write_record(Writer& writer, const Record& value, const RecordTable<Record, Fs...>& table) {
  writer.begin_object();
  if constexpr (RecordTable<Record, Fs...>::fallible) {
    if (auto written = table.write_fields(writer, value); !written) return written;
    writer.end_object();
    return WriteResult{};
  } else {
    table.write_fields(writer, value);
    writer.end_object();
  }
}

// ---- externally tagged variants -------------------------------------------------------------

enum class Shape { Unit, Newtype, Struct };

namespace detail {

// Reads the tag of an externally tagged variant, then its payload with `read_payload(index)`
// (for a unit variant after its payload, null in the object form, has been read). `shape_of`
// gives the shape of each variant by index.
template <class ShapeOf, class ReadPayload>
Result read_tagged(Reader& reader, std::span<const std::string_view> names, ShapeOf shape_of,
                   ReadPayload read_payload) {
  const auto find = [&](std::string_view name) -> std::expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(reader.error(unknown_variant(name, names)));
  };

  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == Kind::String) {
    const auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    const auto index = find(*name);
    if (!index) return std::unexpected(index.error());
    switch (shape_of(*index)) {
      case Shape::Unit: return read_payload(*index);
      case Shape::Newtype: return std::unexpected(reader.error(invalid_type("unit variant", "newtype variant")));
      case Shape::Struct: return std::unexpected(reader.error(invalid_type("unit variant", "struct variant")));
    }
  }

  if (*kind != Kind::Object) return std::unexpected(error_at_next(reader, syntax::kExpectedValue));
  if (auto open = reader.begin_object(); !open) return open;
  const auto identifier = reader.peek();
  if (!identifier) return std::unexpected(identifier.error());
  if (*identifier != Kind::String) return std::unexpected(reader.invalid_type("variant identifier"));
  const auto key = reader.next_key();
  if (!key) return std::unexpected(key.error());
  const auto index = find(**key);
  if (!index) return std::unexpected(index.error());
  if (shape_of(*index) == Shape::Unit) {
    const auto payload = reader.peek();
    if (!payload) return std::unexpected(payload.error());
    if (*payload != Kind::Null) return std::unexpected(reader.invalid_type("unit"));
    if (auto null = reader.read_null(); !null) return null;
  }
  if (auto read = read_payload(*index); !read) return read;
  // After the payload only the closing brace may follow; a second key or any other character
  // is "expected value" at that character.
  const auto next = reader.peek();
  const Error pending = next ? error_at_next(reader, syntax::kExpectedValue) : next.error();
  const auto end = reader.next_key();
  if (end && !*end) return {};
  if (end || pending.message == syntax::kExpectedValue) return std::unexpected(pending);
  return std::unexpected(end.error());
}

}  // namespace detail

// A variant without payload, written as its name.
template <class Alt>
struct Unit {
  using alternative_type = Alt;
  static constexpr Shape shape = Shape::Unit;
  std::string_view name;
  Result read(Reader&, Alt&) const { return {}; }
  void write(Writer&, const Alt&) const {}
};

// A variant whose payload is one value, held in a member of the alternative.
template <class Alt, class T, class Codec>
struct Newtype {
  using alternative_type = Alt;
  static constexpr Shape shape = Shape::Newtype;
  std::string_view name;
  T Alt::*member;
  Codec codec;
  Result read(Reader& reader, Alt& alt) const { return codec.read(reader, alt.*member); }
  void write(Writer& writer, const Alt& alt) const { codec.write(writer, alt.*member); }
};

// A variant whose payload is the alternative itself, a record with a table.
template <class Alt>
struct StructVariant {
  using alternative_type = Alt;
  static constexpr Shape shape = Shape::Struct;
  std::string_view name;
  Result read(Reader& reader, Alt& alt) const { return read_value(reader, alt); }
  void write(Writer& writer, const Alt& alt) const { write_value(writer, alt); }
};

template <class Alt>
constexpr Unit<Alt> unit(std::string_view name) {
  return {name};
}
template <class Alt, class T>
constexpr Newtype<Alt, T, ByType> newtype(std::string_view name, T Alt::*member) {
  return {name, member, {}};
}
template <class Alt>
constexpr StructVariant<Alt> struct_variant(std::string_view name) {
  return {name};
}

// The variants of a std::variant, one per alternative in its order.
template <class... As>
struct VariantTable {
  static constexpr std::size_t size = sizeof...(As);
  std::tuple<As...> alternatives;
  std::array<std::string_view, size> names;
  std::array<Shape, size> shapes;

  constexpr explicit VariantTable(As... a) : alternatives(a...), names{a.name...}, shapes{As::shape...} {}

  // Calls visit(variant, payload) with this table's entry for the value's alternative and the
  // alternative the value holds.
  template <class... Alts, class Visit>
  void visit(const std::variant<Alts...>& value, Visit&& visit) const {
    static_assert((std::is_same_v<Alts, typename As::alternative_type> && ...),
                  "one variant per alternative, in order");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((value.index() == I ? (void)visit(std::get<I>(alternatives), std::get<I>(value)) : void()), ...);
    }
    (std::index_sequence_for<As...>{});
  }
};

template <class... As>
constexpr VariantTable<As...> variants(As... alternatives) {
  return VariantTable<As...>(alternatives...);
}

template <class... Alts, class... As>
Result read_variant(Reader& reader, std::variant<Alts...>& out, const VariantTable<As...>& table) {
  static_assert((std::is_same_v<Alts, typename As::alternative_type> && ...), "one variant per alternative, in order");
  return detail::read_tagged(
      reader, table.names, [&](std::size_t i) { return table.shapes[i]; },
      [&](std::size_t index) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
          Result result;
          ((index == I ? (void)(result = std::get<I>(table.alternatives).read(reader, out.template emplace<I>()))
                       : void()),
           ...);
          return result;
        }
        (std::index_sequence_for<As...>{});
      });
}

template <class... Alts, class... As>
void write_variant(Writer& writer, const std::variant<Alts...>& value, const VariantTable<As...>& table) {
  table.visit(value, [&](const auto& variant, const auto& payload) {
    if constexpr (std::remove_cvref_t<decltype(variant)>::shape == Shape::Unit) {
      writer.string(variant.name);
    } else {
      writer.begin_object();
      writer.key(variant.name);
      variant.write(writer, payload);
      writer.end_object();
    }
  });
}

// Writes the value adjacently tagged: an object with the variant's name under `tag` and, unless
// it is a unit variant, its payload under `content` ({"event":"success","data":{...}}).
template <class... Alts, class... As>
void write_adjacently_tagged(Writer& writer, const std::variant<Alts...>& value, const VariantTable<As...>& table,
                             std::string_view tag, std::string_view content) {
  table.visit(value, [&](const auto& variant, const auto& payload) {
    writer.begin_object();
    writer.key(tag);
    writer.string(variant.name);
    if constexpr (std::remove_cvref_t<decltype(variant)>::shape != Shape::Unit) {
      writer.key(content);
      variant.write(writer, payload);
    }
    writer.end_object();
  });
}

// An enum given by one of its names, in the enum's order: read as a unit variant (its name in a
// string, or an object whose one key is the name and whose value is null), written as its name.
struct Named {
  std::span<const std::string_view> names;

  template <class E>
  Result read(Reader& reader, E& out) const {
    return detail::read_tagged(
        reader, names, [](std::size_t) { return Shape::Unit; },
        [&](std::size_t index) -> Result {
          out = static_cast<E>(index);
          return {};
        });
  }
  template <class E>
  void write(Writer& writer, E value) const {
    writer.string(names[static_cast<std::size_t>(value)]);
  }
};

constexpr Named named(std::span<const std::string_view> names) { return {names}; }

// ---- values by type --------------------------------------------------------------------------

template <class T>
concept HasRecordTable = requires(const T* p) {
  json_record(p);
};

// The table of a record type, found by its `json_record`.
template <HasRecordTable T>
inline constexpr auto record_table = json_record(static_cast<const T*>(nullptr));
template <class T>
concept HasReadHook = requires(Reader& reader, T& value) {
  json_read(reader, value);
};
template <class T>
concept HasWriteHook = requires(Writer& writer, const T& value) {
  json_write(writer, value);
};
template <class T>
concept HasJsonMembers = requires(Reader& reader, Writer& writer, const T& value) {
  T::read_json(reader);
  value.write_json(writer);
};

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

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
Result read_integer(Reader& reader, T& out) {
  constexpr std::string_view expecting = integer_type_text<T>();
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(reader.invalid_type(expecting));
  const auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  if (!number->integral) return std::unexpected(reader.error(invalid_type(number->describe(), expecting)));
  if constexpr (std::is_signed_v<T>) {
    if (const auto value = number->as_integer(std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*value);
      return {};
    }
  } else if (!number->negative && number->magnitude <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(number->magnitude);
    return {};
  }
  return std::unexpected(reader.error(invalid_value(number->describe(), expecting)));
}

template <class T>
Result read_value(Reader& reader, T& out) {
  if constexpr (HasRecordTable<T>) {
    return read_record(reader, out, record_table<T>);
  } else if constexpr (HasReadHook<T>) {
    return json_read(reader, out);
  } else if constexpr (HasJsonMembers<T>) {
    auto value = T::read_json(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  } else if constexpr (is_optional_v<T>) {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
      out.reset();
      return reader.read_null();
    }
    return read_value(reader, out.emplace());
  } else if constexpr (is_vector_v<T>) {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Array) return std::unexpected(reader.invalid_type("a sequence"));
    if (auto open = reader.begin_array(); !open) return open;
    for (;;) {
      const auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto element = read_value(reader, out.emplace_back()); !element) return element;
    }
  } else {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if constexpr (std::is_same_v<T, std::string>) {
      if (*kind != Kind::String) return std::unexpected(reader.invalid_type("a string"));
      const auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      out.assign(*text);
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (*kind != Kind::Bool) return std::unexpected(reader.invalid_type("a boolean"));
      const auto value = reader.read_bool();
      if (!value) return std::unexpected(value.error());
      out = *value;
      return {};
    } else if constexpr (std::is_same_v<T, double>) {
      if (*kind != Kind::Number) return std::unexpected(reader.invalid_type("f64"));
      const auto number = reader.read_number();
      if (!number) return std::unexpected(number.error());
      out = number->as_double();
      return {};
    } else {
      static_assert(std::is_integral_v<T>, "a type the JSON records cannot read");
      return read_integer(reader, out);
    }
  }
}

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (HasRecordTable<T>) {
    static_assert(!decltype(record_table<T>)::fallible, "a record that can fail to be written goes to write_record");
    write_record(writer, value, record_table<T>);
  } else if constexpr (HasWriteHook<T>) {
    json_write(writer, value);
  } else if constexpr (HasJsonMembers<T>) {
    value.write_json(writer);
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (is_vector_v<T>) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.float64(value);
  } else {
    static_assert(std::is_integral_v<T> && (sizeof(T) <= 4 || std::is_signed_v<T>), "a type the records cannot write");
    writer.integer(static_cast<std::int64_t>(value));
  }
}

// Reads a whole text as one value of type T; only whitespace may surround it.
template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  return read_document(text, [](Reader& reader) -> std::expected<T, Error> {
    T value{};
    if (auto read = read_value(reader, value); !read) return std::unexpected(std::move(read.error()));
    return value;
  });
}

// The compact JSON text of a value.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  Writer writer(out);
  write_value(writer, value);
  return out;
}

}  // namespace vk::json
