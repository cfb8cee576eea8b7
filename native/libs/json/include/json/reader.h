#pragma once

// A strict pull reader over JSON text (RFC 8259). The caller walks the text value by value:
// peek at the kind of the next value, then read it (a scalar) or enter it (an object or an
// array). Every failure is an Error with the line and column where the reader stopped; after a
// failure the reader must not be used further. Nesting is limited so that hostile input cannot
// exhaust the stack of a recursive caller.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"

namespace vk::json {

// A container nested this deep (the outermost counting as 1) is refused.
inline constexpr std::size_t kMaxDepth = 128;

enum class Kind { Null, Bool, Number, String, Array, Object };

// A number as written. Integral when it has no fraction and no exponent and fits a signed or
// unsigned 64-bit integer; any other number is held as the nearest double.
struct Number {
  std::string_view literal;
  bool integral = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // the absolute value, when integral
  double value = 0.0;           // when not integral

  // The value when it is integral and fits the range [min, max].
  std::optional<std::int64_t> as_integer(std::int64_t min, std::int64_t max) const;
  double as_double() const;
  // "integer `5`" or "floating point `5.5`".
  std::string describe() const;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  std::expected<Kind, Error> peek();

  std::expected<void, Error> read_null();
  std::expected<bool, Error> read_bool();
  std::expected<Number, Error> read_number();
  // The decoded text; valid until the next call on the reader.
  std::expected<std::string_view, Error> read_string();

  // Objects: begin_object, then next_key until it yields no key; after each key exactly one
  // value is read (or skipped).
  std::expected<void, Error> begin_object();
  // The next key (valid until the next call), or nothing at the closing brace.
  std::expected<std::optional<std::string_view>, Error> next_key();

  // Arrays: begin_array, then next_element until it yields false; after each true one value.
  std::expected<void, Error> begin_array();
  std::expected<bool, Error> next_element();

  // Reads and drops one whole value.
  std::expected<void, Error> skip_value();

  // Only whitespace may follow the top-level value.
  std::expected<void, Error> finish();

  // The error "invalid type: <what comes next>, expected <expected>". It consumes the offending
  // value's first token (a whole scalar, or the opening bracket of a container) and stands at
  // the position after it; a malformed token yields its syntax error instead.
  Error invalid_type(std::string_view expected);

  // An error with the given message at the reader's position.
  Error error(std::string message) const;

 private:
  enum class Container : unsigned char { Object, Array };

  bool at_end() const { return pos_ >= text_.size(); }
  void skip_whitespace();
  std::expected<void, Error> consume_colon_if_pending();
  std::expected<void, Error> enter(Container container);
  std::expected<void, Error> expect_literal(std::string_view rest);
  std::expected<std::string_view, Error> scan_string();
  std::expected<void, Error> read_escape();
  // Passes over the well-formed multi-byte characters at the position, at least one.
  std::expected<void, Error> read_multibyte_run();
  // An error positioned after the consumed text, or on the byte at the reader's position.
  Error error_after(std::string_view message) const;
  Error error_at_next(std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  bool colon_pending_ = false;
  // Per open container: whether the next element or key is its first.
  std::size_t depth_ = 0;
  bool first_[kMaxDepth] = {};
  std::string scratch_;
};

// Reads a whole text as one value with the given function, then requires only whitespace after
// it. The function takes the reader and yields std::expected<T, Error>.
template <typename Read>
auto read_document(std::string_view text, Read&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace vk::json
