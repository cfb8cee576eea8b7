#include "json/utf8.h"

#include <fmt/format.h>

#include "multibyte.h"
#include "scan.h"

namespace vk::json {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

namespace detail {

const char* skip_multibyte_run(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
    const std::size_t length = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (length == 0) break;
    p += length;
  }
  return p;
}

}  // namespace detail

std::size_t valid_utf8_prefix(std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* p = text.data();;) {
    p = detail::find_special<detail::high_bytes>(p, end);
    const char* const after = detail::skip_multibyte_run(p, end);
    if (after == p) return static_cast<std::size_t>(p - text.data());
    p = after;
  }
}

bool valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The accepted range of the second byte of a sequence led by `lead`; the later bytes are plain
// continuation bytes. Leads outside these ranges (0x80..0xC1, 0xF5..0xFF) start no sequence.
struct Lead {
  std::size_t width;
  unsigned char second_min;
  unsigned char second_max;
};

Lead lead_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  const std::size_t i = valid_utf8_prefix(bytes);
  if (i == bytes.size()) return std::nullopt;
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
  if (lead.width == 0) return Utf8Error{i, 1};
  // Each following byte is checked in turn; the bytes ending first make the sequence incomplete,
  // a wrong byte makes the bytes before it an invalid sequence.
  for (std::size_t k = 1; k < lead.width; ++k) {
    if (i + k >= bytes.size()) return Utf8Error{i, std::nullopt};
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? next >= lead.second_min && next <= lead.second_max : continuation(next);
    if (!ok) return Utf8Error{i, k};
  }
  return std::nullopt;  // not reached: the sequence at the end of the valid prefix is not well-formed
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    const auto error = utf8_error(bytes);
    if (!error) {
      text.append(bytes);
      break;
    }
    text.append(bytes.substr(0, error->valid_up_to));
    text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(error->valid_up_to + error->error_len.value_or(bytes.size() - error->valid_up_to));
  }
  return text;
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

}  // namespace vk::json
