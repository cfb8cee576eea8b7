/*
 * Makes random UUIDs, reads them from text, prints them and hashes them. Reading accepts plain
 * digits, hyphenated, braced and URN spellings, told apart by length, braces or prefix, and hands
 * the digits to one strict routine. Printing gives lower-case hyphenated text, which reads back to
 * the same bytes.
 */
#include "runtime/uuid.h"

#include <cstring>

#include <uuid/uuid.h>

namespace vk::runtime {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, with hyphens after the 8th, 12th, 16th and 20th when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // Settling the length first keeps the unchecked text[pos++] reads in range: 32 digits and 4
  // hyphens make 36.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos++] != '-') return std::nullopt;
    }
    const int high = hex_value(text[pos++]);
    const int low = hex_value(text[pos++]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

}  // namespace

Uuid Uuid::random_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  Uuid id;
  std::memcpy(id.bytes.data(), raw, id.bytes.size());
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  // The prefix is matched in lower case only; "URN:UUID:" falls through to the last line and fails
  // there on its length, 45 instead of 36.
  if (text.starts_with(kUrn)) return parse_digits(text.substr(kUrn.size()), true);
  return parse_digits(text, true);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (byte == 4 || byte == 6 || byte == 8 || byte == 10) text += '-';
    text += kDigits[bytes[byte] >> 4];
    text += kDigits[bytes[byte] & 0xF];
  }
  return text;
}

std::size_t UuidHash::operator()(const Uuid& id) const {
  // The bytes of a version-4 UUID are random already; two words of them make a good hash.
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling: a plain a ^ b would hash each
  // such id to 0.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

void write_debug(tracing::DebugWriter& w, const Uuid& id) { w.raw(id.to_string()); }

}  // namespace vk::runtime
