#include "utf8.h"

#include <fmt/format.h>

#include "json/utf8.h"

namespace vk::lockdown_ipc {
namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The accepted range of the second byte of a sequence led by `lead`; the later bytes are plain
// continuation bytes. Leads outside these ranges (0x80..0xC1, 0xF5..0xFF) start no sequence.
struct Lead {
  int width;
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

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::size_t i = json::valid_utf8_prefix(bytes);
  if (i == bytes.size()) return std::nullopt;
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
  if (lead.width == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
  // Each following byte is checked in turn; the text ending first makes the sequence incomplete,
  // a wrong byte makes the bytes before it an invalid sequence.
  for (int k = 1; k < lead.width; ++k) {
    if (i + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? next >= lead.second_min && next <= lead.second_max : continuation(next);
    if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
  }
  return std::nullopt;  // not reached: the sequence at the end of the valid prefix is not well-formed
}

}  // namespace vk::lockdown_ipc
