/*
 * Turns values into the text that log lines show. append_quoted decodes its input one UTF-8
 * character at a time, so that escapes are chosen for whole characters and invalid bytes do not
 * reach the output. append_float lays out the shortest digits that read back as the same number.
 * append_rendered picks the form by the value's type and leaves floats to append_float, but adds
 * texts without quotes or escapes. The append functions add to the caller's string and keep what
 * it already holds.
 */
#include "tracing/debug.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tracing/tracing.h"

namespace vk::tracing {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at the start of `text`, giving U+FFFD for one byte of an invalid
// sequence; returns the character and its length in bytes.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) {
  // `text` must hold at least one byte. The cast keeps bytes from 0x80 up from turning negative
  // where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Continuation bytes (0x80 to 0xBF) cannot start a character and get length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return {kReplacement, 1};
  // The mask keeps the lead byte's payload bits. For E2 82 AC the length is 3 and the mask 0x0F,
  // so value goes from 0x2 to 0x82 to 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kReplacement, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The smallest value that needs each length, indexed by length, which rejects overlong forms: C0
  // 80 decodes to 0, below 0x80, so its two bytes become two U+FFFD.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {value, length};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Control characters and the invisible format characters that would hide in a log line.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    auto [c, length] = decode_utf8(text);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == kReplacement) {
          // Writes the replacement instead of the source byte, which may be invalid; a genuine
          // U+FFFD comes out unchanged.
          append_utf8(out, c);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, such as "-1.2345e-05", then laid out as a
  // plain decimal between 1e-4 and 1e16 and in scientific form outside.
  char buffer[32];
  // The longest shortest-form double takes 24 characters, so the buffer is large enough and the
  // error code needs no check.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  auto exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  if (value == 0 || (exponent >= -4 && exponent < 16)) {
    if (exponent < 0) {
      out += "0.";
      // 0.00012345 has digits 12345 and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // The number of digits before the point. 1500 has digits 15 and exponent 3, so two zeros
      // fill up four places and give 1500.0; 12.5 has digits 125 and exponent 1, so the point goes
      // after 12.
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out += '.';
        out.append(digits, whole);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent has no plus sign or leading zeros, as in 1e16 or 1.5e-5.
    fmt::format_to(std::back_inserter(out), "e{}", exponent);
  }
}

void append_rendered(std::string& out, const FieldValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, DebugText>) {
          out += v.text;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          append_float(out, v);
        } else {
          // Only the two 64-bit integer types are left here.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

std::string render(const FieldValue& value) {
  std::string out;
  append_rendered(out, value);
  return out;
}

}  // namespace vk::tracing
