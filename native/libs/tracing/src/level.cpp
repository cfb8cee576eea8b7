/*
 * Turns filter text into a LevelFilter and levels or filters back into names. Both name tables are
 * indexed by the enum's numeric value, so their order has to follow the enums, and parsing casts a
 * table index straight back into a filter.
 */
#include <array>
#include <charconv>

#include "tracing/tracing.h"

namespace vk::tracing {
namespace {

constexpr std::array<std::string_view, 6> kFilterNames = {"off", "error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 6> kLevelNames = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A whole text of decimal digits (an optional leading plus sign allowed) as a number.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // std::from_chars accepts no plus sign, so it is removed here; a lone "+" then leaves empty text
  // and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::string_view level_filter_name(LevelFilter filter) { return kFilterNames[static_cast<std::size_t>(filter)]; }

// Never fails: empty text gives error, while unknown words, numbers above 5 and numbers too large
// for 64 bits give info. "3" and "INFO" both give index 3, info; "-1" is no number here, matches
// no name and ends as info too.
LevelFilter parse_level_filter(std::string_view text) {
  if (text.empty()) return LevelFilter::error;
  if (auto number = parse_number(text)) {
    return *number < kFilterNames.size() ? static_cast<LevelFilter>(*number) : LevelFilter::info;
  }
  for (std::size_t i = 0; i < kFilterNames.size(); ++i) {
    if (equals_ignoring_ascii_case(text, kFilterNames[i])) return static_cast<LevelFilter>(i);
  }
  return LevelFilter::info;
}

}  // namespace vk::tracing
