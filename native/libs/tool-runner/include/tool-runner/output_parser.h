#pragma once

// Named values out of a program's printed text, by a pattern with the groups "key" and "value":
// "(?P<value>\d+)" stores every number under "_default_", the last one standing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/process.h"
#include "tool-runner/parse_error.h"

namespace vk::tool_runner {

using Values = std::unordered_map<std::string, std::string>;

// The key of the values matched by a pattern without a "key" group.
inline constexpr std::string_view kDefaultKey = "_default_";

// `text` (well-formed UTF-8) without the white space, in Unicode's sense, at either end.
std::string_view trim_white_space(std::string_view text);

struct OutputParser {
  // Matches `pattern` over the standard output (strict UTF-8, trimmed of Unicode white space),
  // left to right without overlap; a match stores its "value" under its "key" or "_default_".
  static std::expected<Values, ParseError> parse(std::string_view pattern, const runtime::Output& output);
  // The value under "_default_" as an unsigned 8-bit number: an optional "+" and decimal digits.
  static std::expected<std::uint8_t, ParseError> get_default_value(const Values& values);
};

}  // namespace vk::tool_runner
