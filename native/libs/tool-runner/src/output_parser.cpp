/*
 * Finds named values in a program's standard output and reads the default one as a small number.
 * parse() compiles the pattern, checks that the output is UTF-8, trims it and walks over the
 * matches, filling a map in which later matches replace earlier ones. get_default_value() then
 * takes that map and converts the entry under kDefaultKey. The decoding helper does no checks of
 * its own, so the UTF-8 check has to come before trimming and matching.
 */
#include "tool-runner/output_parser.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

namespace vk::tool_runner {
namespace {

// Decodes one code point of well-formed UTF-8 at `at`, with its length.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // `at` must be the first byte of a code point, since the lead byte alone decides how many bytes
  // are read. For C2 A0 the length is 2, the lead gives 2, and (2 << 6) | 0x20 is 0xA0.
  const auto byte = static_cast<unsigned char>(text[at]);
  const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  char32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {code, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<int> group_index(const RE2& pattern, const std::string& name) {
  const auto& groups = pattern.NamedCapturingGroups();
  const auto found = groups.find(name);
  if (found == groups.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [code, length] = decode(text, begin);
    if (!is_white_space(code)) break;
    begin += length;
  }
  std::size_t end = begin;  // one past the last code point that is not white space
  // `end` moves only past code points that are not white space, so inner spaces are kept: " a b "
  // gives "a b". Text of white space alone leaves begin and end equal, and the result is empty.
  for (std::size_t at = begin; at < text.size();) {
    const auto [code, length] = decode(text, at);
    at += length;
    if (!is_white_space(code)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::expected<Values, ParseError> OutputParser::parse(std::string_view pattern, const runtime::Output& output) {
  Values values;
  RE2::Options options;
  // The engine's message goes back in the InvalidRegex error, so it need not be logged as well.
  options.set_log_errors(false);
  const RE2 regex(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex.ok()) return std::unexpected(ParseError::InvalidRegex{{regex.error()}});
  if (auto error = json::utf8_error(output.out)) return std::unexpected(ParseError::InvalidUtf8{*error});

  const auto text = trim_white_space(output.out);
  const auto key_group = group_index(regex, "key");
  const auto value_group = group_index(regex, "value");
  // Slot 0 is the whole match and the pattern's groups count from 1, hence one slot more than
  // there are groups.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(regex.NumberOfCapturingGroups()) + 1);
  const re2::StringPiece input(text.data(), text.size());
  // The end of the text is a valid start too, so empty text is still tried once and an empty match
  // can occur at the very end.
  for (std::size_t at = 0; at <= text.size();) {
    if (!regex.Match(input, at, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) break;
    // A group that took no part in the match has no data.
    const auto& whole = groups[0];
    if (value_group && groups[*value_group].data() != nullptr) {
      // Without a "key" group this is a piece with null data, so it falls back to the default key
      // just like a key group that took no part.
      const auto& key = key_group ? groups[*key_group] : re2::StringPiece();
      values.insert_or_assign(key.data() != nullptr ? std::string(key) : std::string(kDefaultKey),
                              std::string(groups[*value_group]));
    }
    // The pieces point into `text`, so the difference of the pointers is the offset of the match.
    const auto end = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
    // An empty match moves on by one character, so the walk always ends.
    at = whole.empty() ? end + (end < text.size() ? decode(text, end).second : 1) : end;
  }
  return values;
}

std::expected<std::uint8_t, ParseError> OutputParser::get_default_value(const Values& values) {
  const auto found = values.find(std::string(kDefaultKey));
  if (found == values.end()) return std::unexpected(ParseError::KeyNotFound{std::string(kDefaultKey)});
  std::string_view digits = found->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    // Testing after each digit stops the loop long before `value` could overflow: "256" goes 2,
    // 25, 256 and fails. Leading zeros do no harm.
    if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 255) {
      valid = false;
      break;
    }
  }
  // The error carries the stored text, with the "+" if there was one.
  if (!valid) return std::unexpected(ParseError::TypeMismatch{found->second});
  return static_cast<std::uint8_t>(value);
}

}  // namespace vk::tool_runner
