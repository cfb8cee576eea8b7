/*
 * Converts protobuf messages to JSON text and back, driven by the field tables of message_info and
 * by reflection. Writing goes from write_message through write_map and write_value, which returns
 * to write_message for nested messages; reading mirrors this with read_message_object, read_map,
 * read_list and read_value. The first failure is passed straight up and ends the run, leaving a
 * writer's output unfinished or a message partly filled. For that reason to_json and from_json
 * work on a string or message of their own and hand it over only on success.
 */
#include "protocol-client/json_codec.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <vector>

#include <fmt/format.h>

#include "message_info.h"
#include "time_text.h"

namespace vk::protocol {

namespace {

using detail::FieldInfo;
using detail::Instant;
using detail::Kind;
using detail::MessageInfo;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Given both for a JSON value of the wrong kind and for a bare number that does not fit the
// integer field.
constexpr std::string_view kUntaggedContent = "data did not match any variant of untagged enum Content";

// ---- writing --------------------------------------------------------------------------------

std::expected<void, std::string> write_message(const Message& message, const MessageInfo& info, json::Writer& w);

// Reads by position, which serves Timestamp and Duration alike: both declare the 64-bit seconds
// first and the 32-bit nanos second. read_instant stores them in the same way.
Instant instant_of(const Message& message) {
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  return {r->GetInt64(message, d->field(0)), r->GetInt32(message, d->field(1))};
}

// Writes the value of a singular field (index < 0) or of one element of a list; r is the
// message's reflection.
std::expected<void, std::string> write_value(const FieldInfo& f, const Message& m, const Reflection* r, int index,
                                             json::Writer& w) {
  const FieldDescriptor* fd = f.field;
  const bool element = index >= 0;
  switch (f.kind) {
    case Kind::String: {
      std::string scratch;
      w.string(element ? r->GetRepeatedStringReference(m, fd, index, &scratch)
                       : r->GetStringReference(m, fd, &scratch));
      return {};
    }
    case Kind::Int32: w.integer(element ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd)); return {};
    // 64-bit integers go out as JSON strings, since many JSON readers keep numbers as doubles,
    // which are exact only up to 2^53. read_integer takes both forms back.
    case Kind::Int64: w.integer_string(element ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd)); return {};
    case Kind::Bool: w.boolean(element ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd)); return {};
    case Kind::Float: w.float32(element ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd)); return {};
    case Kind::Double: w.float64(element ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd)); return {};
    case Kind::Enum: {
      const int code = element ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd);
      // Enums are written as numbers, but only declared ones: an unknown 7 fails with "Invalid
      // variant 7". read_enum_value refuses undeclared numbers too, so neither direction lets one
      // through.
      if (f.enumeration->descriptor->FindValueByNumber(code) == nullptr) {
        return std::unexpected(fmt::format("Invalid variant {}", code));
      }
      w.integer(code);
      return {};
    }
    case Kind::Message:
    case Kind::Timestamp:
    case Kind::Duration: {
      const Message& nested = element ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd);
      // Only a plain message is written as an object; timestamps and durations become strings, and
      // their FieldInfo has no nested table to pass on.
      if (f.kind == Kind::Message) return write_message(nested, *f.message, w);
      std::string text;
      auto written = f.kind == Kind::Timestamp ? detail::append_timestamp(text, instant_of(nested))
                                               : detail::append_duration(text, instant_of(nested));
      if (!written) return written;
      w.string(text);
      return {};
    }
  }
  return {};
}

// The entries of a map field in ascending key order (the map's own order is its hash table's).
std::vector<const Message*> sorted_entries(const FieldInfo& f, const Message& m) {
  // The pointers returned refer to entries inside m, so m must stay unchanged while they are in
  // use.
  const Reflection* r = m.GetReflection();
  const FieldInfo& key = f.message->fields[0];
  std::vector<const Message*> entries;
  entries.reserve(static_cast<std::size_t>(r->FieldSize(m, f.field)));
  for (int i = 0, n = r->FieldSize(m, f.field); i < n; ++i) entries.push_back(&r->GetRepeatedMessage(m, f.field, i));
  // Both entries are of the same entry type, so one reflection object reads either. Integer keys
  // are compared as numbers, which puts 9 before 10, where comparing their texts would put "10"
  // first.
  std::ranges::sort(entries, [&](const Message* a, const Message* b) {
    const Reflection* er = a->GetReflection();
    switch (key.kind) {
      case Kind::Int64: return er->GetInt64(*a, key.field) < er->GetInt64(*b, key.field);
      case Kind::Int32: return er->GetInt32(*a, key.field) < er->GetInt32(*b, key.field);
      case Kind::Bool: return er->GetBool(*a, key.field) < er->GetBool(*b, key.field);
      default: return er->GetString(*a, key.field) < er->GetString(*b, key.field);
    }
  });
  return entries;
}

// A map is an object keyed by the entries' keys in decimal (or as they are, for text keys), in
// ascending key order, so that one message always gives the same text.
std::expected<void, std::string> write_map(const FieldInfo& f, const Message& m, json::Writer& w) {
  const FieldInfo& key = f.message->fields[0];
  const FieldInfo& value = f.message->fields[1];
  w.begin_object();
  for (const Message* sorted : sorted_entries(f, m)) {
    const Message& entry = *sorted;
    const Reflection* er = entry.GetReflection();
    // JSON object keys must be strings, so integer and bool keys are turned into text here.
    switch (key.kind) {
      case Kind::Int64: w.key(std::to_string(er->GetInt64(entry, key.field))); break;
      case Kind::Int32: w.key(std::to_string(er->GetInt32(entry, key.field))); break;
      case Kind::Bool: w.key(er->GetBool(entry, key.field) ? "true" : "false"); break;
      default: w.key(er->GetString(entry, key.field)); break;
    }
    // The entry is itself a message with a singular value field, hence the index of -1 and the
    // entry's own reflection.
    if (auto written = write_value(value, entry, er, -1, w); !written) return written;
  }
  w.end_object();
  return {};
}

std::expected<void, std::string> write_message(const Message& m, const MessageInfo& info, json::Writer& w) {
  const Reflection* r = m.GetReflection();
  w.begin_object();
  for (const FieldInfo& f : info.fields) {
    // Of a oneof only the member that is set is written, and an unset field with presence is left
    // out. Any other field is written even at its default, so a plain zero gives 0 and an empty
    // list gives [].
    if (f.oneof != nullptr) {
      if (r->GetOneofFieldDescriptor(m, f.oneof) != f.field) continue;
    } else if (f.presence && !r->HasField(m, f.field)) {
      continue;
    }
    w.key(f.json_name);
    if (f.map) {
      if (auto written = write_map(f, m, w); !written) return written;
    } else if (f.repeated) {
      w.begin_array();
      for (int i = 0, n = r->FieldSize(m, f.field); i < n; ++i) {
        if (auto written = write_value(f, m, r, i, w); !written) return written;
      }
      w.end_array();
    } else if (auto written = write_value(f, m, r, -1, w); !written) {
      return written;
    }
  }
  w.end_object();
  return {};
}

// ---- reading --------------------------------------------------------------------------------

using ReadResult = std::expected<void, json::Error>;

// Where a value read goes: a singular field, or a new element at the end of a list.
struct Target {
  // The target does not own the message, which must outlive the read.
  Message* message;
  const Reflection* reflection;  // the message's, looked up once per message
  const FieldDescriptor* field;
  // True when read_list appends elements; singular fields and map values are set in place.
  bool add;
};

// Text of a decimal integer with an optional sign, by the rules (and texts) of the integer
// parser: digits only, checked against the range as they are read.
std::expected<std::int64_t, std::string_view> parse_integer_text(std::string_view text, std::int64_t min,
                                                                 std::int64_t max) {
  // The text must be a sign and digits and nothing else: "" and "-" fail with different texts,
  // spaces are refused, and leading zeros are accepted.
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Negative numbers are built downwards from zero, because min has no positive counterpart in
      // range. The test comes before the multiplication, so value itself cannot overflow. For 32
      // bits and "-2147483649", value is -214748364 when the 9 arrives; (min + 9) / 10 is
      // -214748363, so the number is refused, while a final 8 gives a limit of -214748364 and
      // passes.
      if (value < (min + digit) / 10) return std::unexpected("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      // The mirror of the check above: with a 32-bit max, 214748364 followed by 7 passes, and
      // followed by 8 it exceeds the limit of 214748363.
      if (value > (max - digit) / 10) return std::unexpected("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

// A decimal literal as float or double, the nearest value; beyond the range an infinity or zero.
template <typename Float>
Float decimal_value(std::string_view literal) {
  Float value{};
  // from_chars ignores the locale and rounds to the nearest value. Where it stopped is not
  // checked, so the caller must pass a complete, valid literal without a leading '+'.
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)end;
  // from_chars leaves value untouched when the result is out of range and does not tell too large
  // from too small. The strto functions do: as a double, "1e400" gives infinity and "1e-400" gives
  // zero.
  if (ec == std::errc::result_out_of_range) {
    // Created once and kept for the life of the process. The fixed "C" locale keeps the decimal
    // point a '.' whatever locale the program has set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The strto functions need a terminating NUL, which a string_view does not promise.
    const std::string text(literal);
    if constexpr (std::is_same_v<Float, float>) {
      value = strtof_l(text.c_str(), nullptr, c_locale);
    } else {
      value = strtod_l(text.c_str(), nullptr, c_locale);
    }
  }
  return value;
}

// A float literal in a string: optional sign, then digits with an optional point and exponent,
// or inf, infinity or nan in any letter case.
template <typename Float>
std::optional<Float> parse_float_text(std::string_view text) {
  // The grammar is checked here by hand because decimal_value would quietly accept a number
  // followed by other characters.
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const auto is_word = [&](std::string_view word) {
    // Setting bit 0x20 lowers an ASCII letter, so each word passed in must be in lower case.
    return body.size() == word.size() &&
           std::equal(body.begin(), body.end(), word.begin(), [](char a, char b) { return (a | 0x20) == b; });
  };
  if (is_word("inf") || is_word("infinity") || is_word("nan")) {
    const Float magnitude = is_word("nan") ? std::numeric_limits<Float>::quiet_NaN()
                                           : std::numeric_limits<Float>::infinity();
    // A matched word means that text is not empty, so front() is valid here.
    return text.front() == '-' ? -magnitude : magnitude;
  }
  std::size_t i = 0, whole = 0, fraction = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++whole;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++fraction;
  }
  // A digit is needed on at least one side of the point: "1." and ".5" pass, "." does not. Empty
  // text also ends here, before text.front() is used below.
  if (whole + fraction == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (i == digits) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes a leading '-' but not a '+', so only the plus sign is cut off.
  return decimal_value<Float>(text.front() == '+' ? body : text);
}

// Declared ahead because read_value and read_message_object call each other for nested messages.
ReadResult read_message_object(json::Reader& reader, const MessageInfo& info, Message& message);

// Consumes the whole value and reports that no form of the expected content matched it.
ReadResult no_variant_matched(json::Reader& reader) {
  // Skipping comes first so that broken JSON inside the value is reported as such, rather than
  // hidden behind the mismatch.
  if (auto skipped = reader.skip_value(); !skipped) return skipped;
  return std::unexpected(reader.error(std::string(kUntaggedContent)));
}

ReadResult read_integer(json::Reader& reader, json::Kind kind, const Target& t, bool wide) {
  // wide chooses between the 64-bit and 32-bit ranges. Both forms of input are checked against
  // these bounds before anything is stored.
  const std::int64_t min = wide ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
  const std::int64_t max = wide ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  if (kind == json::Kind::Number) {
    auto number = reader.read_number();
    if (!number) return std::unexpected(number.error());
    auto fitting = number->as_integer(min, max);
    // A number that does not fit gets the general mismatch text, while the string form below
    // passes on the precise cause, such as "number too large to fit in target type".
    if (!fitting) return std::unexpected(reader.error(std::string(kUntaggedContent)));
    value = *fitting;
  } else if (kind == json::Kind::String) {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_integer_text(*text, min, max);
    if (!parsed) return std::unexpected(reader.error(std::string(parsed.error())));
    value = *parsed;
  } else {
    return no_variant_matched(reader);
  }
  const Reflection* r = t.reflection;
  if (wide) {
    t.add ? r->AddInt64(t.message, t.field, value) : r->SetInt64(t.message, t.field, value);
  } else {
    // Nothing is lost in this cast, because the value was checked against the 32-bit bounds above.
    const auto narrow = static_cast<std::int32_t>(value);
    t.add ? r->AddInt32(t.message, t.field, narrow) : r->SetInt32(t.message, t.field, narrow);
  }
  return {};
}

template <typename Float>
ReadResult read_float(json::Reader& reader, json::Kind kind, const Target& t) {
  Float value{};
  if (kind == json::Kind::Number) {
    auto number = reader.read_number();
    if (!number) return std::unexpected(number.error());
    // The literal is converted directly to Float, so a float field is rounded once and not first
    // to double. A number beyond the range becomes an infinity or zero, not an error.
    value = decimal_value<Float>(number->literal);
  } else if (kind == json::Kind::String) {
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    // The string form also admits NaN and the infinities, which JSON numbers cannot express.
    auto parsed = parse_float_text<Float>(*text);
    if (!parsed) return std::unexpected(reader.error("invalid float literal"));
    value = *parsed;
  } else {
    return no_variant_matched(reader);
  }
  const Reflection* r = t.reflection;
  if constexpr (std::is_same_v<Float, float>) {
    t.add ? r->AddFloat(t.message, t.field, value) : r->SetFloat(t.message, t.field, value);
  } else {
    t.add ? r->AddDouble(t.message, t.field, value) : r->SetDouble(t.message, t.field, value);
  }
  return {};
}

std::expected<int, json::Error> read_enum_value(json::Reader& reader, json::Kind kind, const detail::EnumInfo& e) {
  if (kind == json::Kind::String) {
    auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    // Names must match the declared value exactly, including case; a miss reports the name
    // together with the known ones.
    if (const auto* value = e.descriptor->FindValueByName(std::string(*name))) return value->number();
    return std::unexpected(reader.error(json::unknown_variant(*name, e.names)));
  }
  if (kind != json::Kind::Number) return std::unexpected(reader.invalid_type(e.expecting));
  auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  // A number with a fraction is reported as a wrong type, whereas an integral one that is out of
  // range or undeclared is reported below as a wrong value.
  if (!number->integral) return std::unexpected(reader.error(json::invalid_type(number->describe(), e.expecting)));
  auto code = number->as_integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  // The range test must come first, since code can only be dereferenced when it holds a value.
  if (!code || e.descriptor->FindValueByNumber(static_cast<int>(*code)) == nullptr) {
    return std::unexpected(reader.error(json::invalid_value(number->describe(), e.expecting)));
  }
  return static_cast<int>(*code);
}

ReadResult read_instant(json::Reader& reader, json::Kind kind, const Target& t, Kind which) {
  if (kind != json::Kind::String) {
    return std::unexpected(reader.invalid_type(which == Kind::Timestamp ? "a date string" : "a duration string"));
  }
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  auto instant = which == Kind::Timestamp ? detail::parse_timestamp(*text) : detail::parse_duration(*text);
  if (!instant) return std::unexpected(reader.error(std::move(instant.error())));
  const Reflection* r = t.reflection;
  // The nested message is created only after the text has parsed, so a bad string does not leave
  // an empty timestamp or duration behind.
  Message* nested = t.add ? r->AddMessage(t.message, t.field) : r->MutableMessage(t.message, t.field);
  const auto* d = nested->GetDescriptor();
  nested->GetReflection()->SetInt64(nested, d->field(0), instant->seconds);
  nested->GetReflection()->SetInt32(nested, d->field(1), instant->nanos);
  return {};
}

// Reads one value of the field's kind into the target.
ReadResult read_value(json::Reader& reader, const FieldInfo& f, const Target& t) {
  // The next value's kind decides how to read it before anything is consumed. Null has no case of
  // its own here and fails like any other wrong kind; read_message_object handles it earlier where
  // it is allowed.
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  const Reflection* r = t.reflection;
  switch (f.kind) {
    case Kind::String: {
      if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type("a string"));
      auto text = reader.read_string();
      if (!text) return std::unexpected(text.error());
      t.add ? r->AddString(t.message, t.field, std::string(*text))
            : r->SetString(t.message, t.field, std::string(*text));
      return {};
    }
    case Kind::Bool: {
      if (*kind != json::Kind::Bool) return std::unexpected(reader.invalid_type("a boolean"));
      auto value = reader.read_bool();
      if (!value) return std::unexpected(value.error());
      t.add ? r->AddBool(t.message, t.field, *value) : r->SetBool(t.message, t.field, *value);
      return {};
    }
    case Kind::Int32: return read_integer(reader, *kind, t, false);
    case Kind::Int64: return read_integer(reader, *kind, t, true);
    case Kind::Float: return read_float<float>(reader, *kind, t);
    case Kind::Double: return read_float<double>(reader, *kind, t);
    case Kind::Enum: {
      auto code = read_enum_value(reader, *kind, *f.enumeration);
      if (!code) return std::unexpected(code.error());
      t.add ? r->AddEnumValue(t.message, t.field, *code) : r->SetEnumValue(t.message, t.field, *code);
      return {};
    }
    case Kind::Timestamp:
    case Kind::Duration: return read_instant(reader, *kind, t, f.kind);
    case Kind::Message: {
      if (*kind != json::Kind::Object) return std::unexpected(reader.invalid_type(f.message->expecting));
      // MutableMessage marks the field as present even if the object turns out to be {}, so an
      // empty object differs from a missing field.
      Message* nested = t.add ? r->AddMessage(t.message, t.field) : r->MutableMessage(t.message, t.field);
      return read_message_object(reader, *f.message, *nested);
    }
  }
  return {};
}

ReadResult read_list(json::Reader& reader, const FieldInfo& f, Message& message) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  // Null is refused as well: an empty list has to be given as [] or left out.
  if (*kind != json::Kind::Array) return std::unexpected(reader.invalid_type("a sequence"));
  if (auto begin = reader.begin_array(); !begin) return begin;
  const Target target{&message, message.GetReflection(), f.field, true};
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // Elements are appended as they are read, so those before a failing one stay in the message. A
    // null element is an error.
    if (auto element = read_value(reader, f, target); !element) return element;
  }
}

ReadResult read_map(json::Reader& reader, const FieldInfo& f, Message& message) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(reader.invalid_type("a map"));
  if (auto begin = reader.begin_object(); !begin) return begin;
  const FieldInfo& key_field = f.message->fields[0];
  const FieldInfo& value_field = f.message->fields[1];
  const bool wide = key_field.kind == Kind::Int64;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // Reflection treats a map field as a list of entry messages. Each JSON key appends one entry,
    // without a search for an equal key added earlier.
    Message* entry = message.GetReflection()->AddMessage(&message, f.field);
    const Reflection* er = entry->GetReflection();
    if (key_field.kind == Kind::String) {
      er->SetString(entry, key_field.field, std::string(**key));
    } else {
      const std::int64_t min = wide ? std::numeric_limits<std::int64_t>::min()
                                    : std::numeric_limits<std::int32_t>::min();
      const std::int64_t max = wide ? std::numeric_limits<std::int64_t>::max()
                                    : std::numeric_limits<std::int32_t>::max();
      // Object keys arrive as text even when the map's key is an integer, so they go through the
      // same parser and limits as integers given in strings.
      auto parsed = parse_integer_text(**key, min, max);
      if (!parsed) return std::unexpected(reader.error(std::string(parsed.error())));
      wide ? er->SetInt64(entry, key_field.field, *parsed)
           : er->SetInt32(entry, key_field.field, static_cast<std::int32_t>(*parsed));
    }
    // The entry is new, so its value is set and not added. A null value fails in read_value.
    if (auto value = read_value(reader, value_field, Target{entry, er, value_field.field, false}); !value) return value;
  }
}

ReadResult read_message_object(json::Reader& reader, const MessageInfo& info, Message& message) {
  if (auto begin = reader.begin_object(); !begin) return begin;
  const Reflection* r = message.GetReflection();
  // A field counts as given once it holds a value: null leaves an optional field, a message or
  // a oneof as if it had not been given. The message was empty, so what this read has set is
  // what it holds.
  std::bitset<detail::kMaxFields> seen;
  // One bit per oneof, indexed by the oneof's position. Each oneof has at least one field, so the
  // limit on fields also covers these indexes.
  std::bitset<detail::kMaxFields> seen_oneofs;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // Both the JSON name and the schema's own field name are accepted. They lead to the same
    // FieldInfo, so giving is_deprecated and isDeprecated together counts as a duplicate.
    const FieldInfo* f = info.find(**key);
    if (f == nullptr) return std::unexpected(reader.error(json::unknown_field(**key, info.accepted_keys)));
    const auto field_bit = static_cast<std::size_t>(f->field->index());
    const auto oneof_bit = f->oneof != nullptr ? static_cast<std::size_t>(f->oneof->index()) : 0;
    // Members of one oneof share a bit, so a second member with a value is refused as a duplicate,
    // just like the same member given twice.
    const bool given = f->oneof != nullptr ? seen_oneofs.test(oneof_bit) : seen.test(field_bit);
    if (given) return std::unexpected(reader.error(json::duplicate_field(f->json_name)));

    ReadResult value;
    if (f->map) {
      seen.set(field_bit);
      value = read_map(reader, *f, message);
    } else if (f->repeated) {
      seen.set(field_bit);
      value = read_list(reader, *f, message);
    } else if (f->presence || f->oneof != nullptr) {
      auto kind = reader.peek();
      if (!kind) return std::unexpected(kind.error());
      // Null is consumed without setting a bit: {"a":null,"a":1} is accepted, but {"a":1,"a":null}
      // fails, because the duplicate test above runs before the value is looked at.
      if (*kind == json::Kind::Null) {
        value = reader.read_null();
      } else {
        f->oneof != nullptr ? seen_oneofs.set(oneof_bit) : seen.set(field_bit);
        value = read_value(reader, *f, Target{&message, r, f->field, false});
      }
    } else {
      // A field without presence has no "not given" state to fall back to, so null reaches
      // read_value and is refused there.
      seen.set(field_bit);
      value = read_value(reader, *f, Target{&message, r, f->field, false});
    }
    if (!value) return value;
  }
}

// The message's table, remembered per thread for the last message type read: a log upload reads
// many messages of one type, and the registry is behind a lock.
const MessageInfo& info_of(const google::protobuf::Descriptor* descriptor) {
  thread_local const google::protobuf::Descriptor* last = nullptr;
  thread_local const MessageInfo* info = nullptr;
  // While the type stays the same, no lock is taken. Keeping the pointer is possible because the
  // registry holds its tables at fixed addresses and does not drop them.
  if (descriptor != last) {
    info = &detail::message_info(descriptor);
    last = descriptor;
  }
  return *info;
}

}  // namespace

std::expected<void, std::string> write_json(const Message& message, json::Writer& writer) {
  return write_message(message, detail::message_info(message.GetDescriptor()), writer);
}

std::expected<std::string, std::string> to_json(const Message& message) {
  std::string out;
  json::Writer writer(out);
  // On failure the partial text in out is dropped and only the error is returned.
  if (auto written = write_json(message, writer); !written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<void, json::Error> read_json(json::Reader& reader, Message& message) {
  const MessageInfo& info = info_of(message.GetDescriptor());
  // Clearing meets read_message_object's need for an empty message. It happens before the first
  // look at the input, so even a failure at the first character loses the old content.
  message.Clear();
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(reader.invalid_type(info.expecting));
  return read_message_object(reader, info, message);
}

// The text is read into a new message of the same type, swapped in only after the whole document
// has been accepted. On failure the caller's message keeps its old content.
std::expected<void, json::Error> from_json(std::string_view text, Message& message) {
  std::unique_ptr<Message> fresh(message.New());
  auto read = json::read_document(text, [&](json::Reader& reader) { return read_json(reader, *fresh); });
  if (!read) return read;
  message.GetReflection()->Swap(&message, fresh.get());
  return {};
}

std::expected<void, json::Error> read_text(std::string_view text, Message& message) {
  // Reads straight into the caller's message without a second one, so after a failure it holds
  // whatever had been read by then.
  return json::read_document(text, [&](json::Reader& reader) { return read_json(reader, message); });
}

std::expected<int, json::Error> read_enum_json(json::Reader& reader,
                                               const google::protobuf::EnumDescriptor& descriptor) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  // Applies the same rules as an enum field inside a message: a declared name or a declared
  // number.
  return read_enum_value(reader, *kind, detail::enum_info(&descriptor));
}

// Uses the rules for a float field given as a string, so "1.5", "+2e3" and "NaN" parse; text of
// another form gives nullopt.
std::optional<float> parse_float32_text(std::string_view text) { return parse_float_text<float>(text); }

}  // namespace vk::protocol
