/*
 * Builds the texts of parsing and type errors and renders an Error together with its position. The
 * describe functions name the value that was found; invalid_type and invalid_value join such a
 * name to what was expected, and the messages for unknown fields and variants list the allowed
 * names through one_of. No state is kept between calls.
 */
#include "json/error.h"

#include <cmath>

#include <fmt/format.h>

#include "digits.h"

namespace vk::json {

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return fmt::format("boolean `{}`", value); }
std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_sequence() { return "sequence"; }
std::string describe_map() { return "map"; }
std::string describe_string(std::string_view value) { return "string " + debug_quoted(value); }

// A double in positional notation with its shortest round-trip digits, ".0" added to a whole
// number (1e20 is 100000000000000000000.0).
std::string describe_float(double value) {
  std::string out = "floating point `";
  // NaN and the infinities must be caught before shortest_digits, which looks for the mantissa and
  // exponent that only a finite value has.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else if (value == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells the two zeros apart.
    out += std::signbit(value) ? "-0.0" : "0.0";
  } else {
    // 1500 yields the digits 15 with exponent 4 and is written 1500.0; 0.00012 yields 12 with
    // exponent -3 and is written 0.00012.
    detail::append_positional(out, detail::shortest_digits(value));
  }
  out += '`';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  // With no names one_of returns an empty string, which would leave the sentence cut off after
  // "expected".
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte of a multi-byte character would be negative and pass the test
    // below 0x20; as unsigned it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vk::json
