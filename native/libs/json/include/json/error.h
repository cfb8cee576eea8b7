#pragma once

// The error of the strict JSON reader and the texts it is made of. A reading error is one text
// (what went wrong) and, when the input was JSON text, the line and column where the reader
// stopped. The message builders give the fixed wording that every reader of the system shares.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk::json {

struct Error {
  std::string message;
  // 1-based line and 0-based byte column of the reader's position; line 0 means no position.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when the error has a position.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

// Messages of malformed JSON text.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

// Descriptions of a value that was found, as the type and value errors name it.
std::string describe_null();
std::string describe_bool(bool value);
std::string describe_integer(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
std::string describe_sequence();
std::string describe_map();

// `a` / `a` or `b` / one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// A text in quotation marks with the escapes of a debug rendering: \" \\ \t \r \n \0 and
// \u{hex} for other control characters.
std::string debug_quoted(std::string_view text);

}  // namespace vk::json
