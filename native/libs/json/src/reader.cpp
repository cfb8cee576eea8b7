/*
 * Parses JSON text in one forward pass without building a tree. Each read first calls peek, which
 * takes the colon still owed after a key and skips whitespace, and then consumes the token. Open
 * containers are tracked by a depth and one flag per level that tells whether a comma is due.
 * Strings are views of the input unless an escape forces decoding into a scratch buffer that later
 * strings reuse. A type mismatch goes through invalid_type, which consumes the offending token in
 * order to describe it.
 */
#include "json/reader.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/utf8.h"
#include "multibyte.h"
#include "scan.h"

namespace vk::json {

namespace {

// 2^63, the magnitude of the smallest int64_t and one more than the largest: a negative literal
// may reach it, a positive one must stay below it to fit an int64_t.
constexpr std::uint64_t kInt64MinMagnitude = std::uint64_t{1} << 63;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is no hex digit, which read_escape turns into an invalid escape
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the sequence length by range, then puts the high bits in the lead byte and six bits in
// each byte after it: U+00E9 becomes C3 A9. The caller must have ruled out surrogates, which the
// three-byte branch would encode as ill-formed UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The exponent's digits as a value, held at a cap far beyond any double's range and any
// literal's length, so that adding a digit position to it cannot overflow.
long long saturated_exponent(std::string_view digits) {
  constexpr long long kCap = std::numeric_limits<long long>::max() / 4;
  long long value = 0;
  for (const char c : digits) {
    // Checked before multiplying: value is then at most a tenth of the cap, so the next step can
    // pass the cap by 9 at most and stays far inside long long.
    if (value > kCap / 10) return kCap;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Whether a decimal literal that does not fit a double is too large (rather than too small):
// its first significant digit stands at or above the units place once the exponent is applied.
bool overflows(std::string_view literal) {
  long long position = 0;  // decimal exponent of the first significant digit, plus one
  bool seen_point = false;
  bool found = false;
  std::size_t i = literal.front() == '-' ? 1 : 0;
  // 123.4 ends with position 3 and 0.001 with -2: zeros after the point push the first significant
  // digit down, while a zero before it counts for nothing.
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) --position;
    } else if (!found) {
      found = true;
      if (!seen_point) ++position;
    } else if (!seen_point) {
      ++position;
    }
  }
  long long exponent = 0;
  if (i < literal.size()) {
    std::size_t digit = i + 1;
    // read_number has already required a digit after the exponent mark and its optional sign, so
    // these reads stay inside the literal.
    const bool negative = literal[digit] == '-';
    if (literal[digit] == '-' || literal[digit] == '+') ++digit;
    exponent = saturated_exponent(literal.substr(digit));
    if (negative) exponent = -exponent;
  }
  // 1e400 gives 1 + 400 and is too large; 1e-400 gives 1 - 400 and is too small.
  return position + exponent > 0;
}

// Marks the bytes a string cannot pass over as plain ASCII: those that are escaped and those of
// multi-byte characters. Read as signed, control characters and the bytes of multi-byte characters
// are exactly those below 0x20, so one comparison finds both.
auto string_special_bytes(detail::Block block) {
  using SignedBlock = signed char __attribute__((vector_size(sizeof(detail::Block))));
  // The cast to signed char makes the comparison independent of the signedness of the block's own
  // elements. Byte 0x7F reads as 127 and passes as plain, as JSON allows.
  return (std::bit_cast<SignedBlock>(block) < 0x20) | (block == '"') | (block == '\\');
}

// The position of the first byte from `pos` on that a string cannot pass over, or the end.
std::size_t find_string_special(std::string_view text, std::size_t pos) {
  const char* p = detail::find_special<string_special_bytes>(text.data() + pos, text.data() + text.size());
  return static_cast<std::size_t>(p - text.data());
}

}  // namespace

std::optional<std::int64_t> Number::as_integer(std::int64_t min, std::int64_t max) const {
  if (!integral) return std::nullopt;
  if (negative) {
    // A magnitude of exactly 2^63 passes, and the unsigned subtraction then wraps to the bit
    // pattern of the smallest int64_t, with no signed negation that could overflow.
    if (magnitude > kInt64MinMagnitude) return std::nullopt;
    const auto value = static_cast<std::int64_t>(0 - magnitude);
    if (value < min) return std::nullopt;
    return value;
  }
  // The magnitude is held against the int64_t maximum first, because a larger one would turn
  // negative in the cast and slip under max.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::int64_t>(magnitude) > max) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

double Number::as_double() const {
  if (!integral) return value;
  // Above 2^53 the conversion may round. The literal -0 is kept as negative with magnitude 0, so
  // it comes out as -0.0.
  const auto d = static_cast<double>(magnitude);
  return negative ? -d : d;
}

std::string Number::describe() const {
  if (!integral) return describe_float(value);
  if (negative) return describe_integer(static_cast<std::int64_t>(0 - magnitude));
  return describe_unsigned(magnitude);
}

// The column is the number of bytes consumed on the current line, hence the 1-based column of the
// last consumed byte, and 0 right after a newline. A multi-byte character counts once per byte.
Error Reader::error(std::string message) const { return Error{std::move(message), line_, pos_ - line_start_}; }

Error Reader::error_after(std::string_view message) const { return error(std::string(message)); }

Error Reader::error_at_next(std::string_view message) const {
  // Points at the unread byte, one further than error_after: in `[1 x]` with the reader at x,
  // index 3, the column is 4. At the end of the text there is no such byte and the two agree.
  return Error{std::string(message), line_, pos_ + (at_end() ? 0 : 1) - line_start_};
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      // Lines are counted only here. That suffices because a raw newline inside a string is
      // refused as a control character, so no token spans two lines.
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// next_key leaves the colon unread, so an error raised about the key itself is positioned right
// after the key. The flag is cleared at once, so a peek followed by a read takes the colon a
// single time.
std::expected<void, Error> Reader::consume_colon_if_pending() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_whitespace();
  if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingObject));
  if (text_[pos_] != ':') return std::unexpected(error_at_next(syntax::kExpectedColon));
  ++pos_;
  return {};
}

// Calling this again changes nothing, since the colon is taken and the whitespace skipped. Only
// the first byte is looked at, so `nope` counts as Kind::Null until read_null meets the o.
std::expected<Kind, Error> Reader::peek() {
  if (auto colon = consume_colon_if_pending(); !colon) return std::unexpected(colon.error());
  skip_whitespace();
  if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingValue));
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) return Kind::Number;
      return std::unexpected(error_at_next(syntax::kExpectedValue));
  }
}

// Matches the letters after the first, which peek has already recognised. A text ending at `nul`
// reports the end of input, while `nulx` reports the x.
std::expected<void, Error> Reader::expect_literal(std::string_view rest) {
  for (const char c : rest) {
    if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingValue));
    if (text_[pos_] != c) return std::unexpected(error_at_next(syntax::kExpectedIdent));
    ++pos_;
  }
  return {};
}

std::expected<void, Error> Reader::read_null() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Null) return std::unexpected(invalid_type("null"));
  ++pos_;
  return expect_literal("ull");
}

std::expected<bool, Error> Reader::read_bool() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Bool) return std::unexpected(invalid_type("a boolean"));
  const bool value = text_[pos_++] == 't';
  if (auto rest = expect_literal(value ? "rue" : "alse"); !rest) return std::unexpected(rest.error());
  return value;
}

std::expected<Number, Error> Reader::read_number() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type("a number"));

  const std::size_t start = pos_;
  Number number;
  auto expect_digit = [this]() -> std::expected<void, Error> {
    if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next(syntax::kInvalidNumber));
    return {};
  };
  auto skip_digits = [this] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };

  if (text_[pos_] == '-') {
    number.negative = true;
    ++pos_;
  }
  if (auto digit = expect_digit(); !digit) return std::unexpected(digit.error());
  bool fits = true;
  // A leading zero stands alone in the integer part: 0 and 0.5 are accepted, 01 is refused at the
  // 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) {
      return std::unexpected(error_at_next(syntax::kInvalidNumber));
    }
  } else {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    for (; !at_end() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests whether magnitude * 10 + digit would pass the 64-bit maximum: 18446744073709551615
      // still fits, one more does not. After that the product may wrap, but fits stays false and
      // the magnitude is reset below.
      if (number.magnitude > (kLimit - digit) / 10) fits = false;
      number.magnitude = number.magnitude * 10 + digit;
    }
  }
  // -9223372036854775808 stays integral; one lower has a magnitude above 2^63 and is held as a
  // double.
  number.integral = fits && !(number.negative && number.magnitude > kInt64MinMagnitude);
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (auto digit = expect_digit(); !digit) return std::unexpected(digit.error());
    skip_digits();
    number.integral = false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto digit = expect_digit(); !digit) return std::unexpected(digit.error());
    skip_digits();
    number.integral = false;
  }
  number.literal = text_.substr(start, pos_ - start);
  if (!number.integral) {
    const auto [end, ec] = std::from_chars(number.literal.data(), number.literal.data() + number.literal.size(),
                                           number.value);
    (void)end;
    // The grammar was checked above, so the conversion can fail only by range. from_chars then
    // leaves the value untouched, and the literal tells which way it failed: 1e400 is an error,
    // -1e-400 becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(number.literal)) return std::unexpected(error_after(syntax::kNumberOutOfRange));
      number.value = number.negative ? -0.0 : 0.0;
    }
    number.magnitude = 0;
  }
  return number;
}

std::expected<std::string_view, Error> Reader::read_string() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(invalid_type("a string"));
  ++pos_;
  return scan_string();
}

std::expected<void, Error> Reader::read_multibyte_run() {
  const char* const here = text_.data() + pos_;
  const char* const after = detail::skip_multibyte_run(here, text_.data() + text_.size());
  // scan_string comes here only with a byte of 0x80 or above, so no progress means ill-formed
  // UTF-8 right at the position.
  if (after == here) return std::unexpected(error_at_next(syntax::kInvalidUnicodeCodePoint));
  pos_ += static_cast<std::size_t>(after - here);
  return {};
}

std::expected<void, Error> Reader::read_escape() {
  if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingString));
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_after(syntax::kInvalidEscape));
  }
  auto hex4 = [this]() -> std::expected<std::uint32_t, Error> {
    std::uint32_t value = 0;
    // The position advances only after a digit is accepted, so an error points at the character
    // that broke the escape.
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingString));
      const int digit = hex_value(text_[pos_]);
      if (digit < 0) return std::unexpected(error_at_next(syntax::kInvalidEscape));
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  };
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_after(syntax::kLoneSurrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingString));
      if (text_[pos_] != expected) return std::unexpected(error_at_next(syntax::kUnexpectedEndOfHexEscape));
      ++pos_;
    }
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error_after(syntax::kLoneSurrogate));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

// Reads the rest of a string after its opening quotation mark. Text without escapes is handed
// out as a view of the input; once an escape turns up, the text is decoded into the scratch
// buffer, plain runs copied whole. Runs of plain ASCII are passed over a block at a time.
std::expected<std::string_view, Error> Reader::scan_string() {
  const std::size_t start = pos_;
  std::size_t run = pos_;  // start of the bytes not yet copied to the scratch buffer
  bool escaped = false;
  for (;;) {
    pos_ = find_string_special(text_, pos_);
    if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingString));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      if (!escaped) return text_.substr(start, pos_ - 1 - start);
      scratch_.append(text_.data() + run, pos_ - 1 - run);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // For `ab\ncd` the buffer is cleared, takes `ab`, then the newline from read_escape, and
      // `cd` at the closing mark. Clearing at a later escape would lose the parts already decoded.
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(text_.data() + run, pos_ - run);
      ++pos_;
      if (auto escape = read_escape(); !escape) return std::unexpected(escape.error());
      run = pos_;
      continue;
    }
    if (c < 0x20) return std::unexpected(error_at_next(syntax::kControlCharacter));
    // The start of the run is left alone here, so multi-byte characters are copied later together
    // with the ASCII around them.
    if (auto characters = read_multibyte_run(); !characters) return std::unexpected(characters.error());
  }
}

std::expected<void, Error> Reader::enter(Container container) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  const bool object = container == Container::Object;
  if (*kind != (object ? Kind::Object : Kind::Array)) {
    return std::unexpected(invalid_type(object ? "a map" : "a sequence"));
  }
  // Checked before first_ is indexed: at most 127 containers can be open at once, so the index
  // below never passes 126.
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(error_at_next(syntax::kRecursionLimitExceeded));
  ++pos_;
  first_[depth_++] = true;
  return {};
}

std::expected<void, Error> Reader::begin_object() { return enter(Container::Object); }

std::expected<void, Error> Reader::begin_array() { return enter(Container::Array); }

std::expected<std::optional<std::string_view>, Error> Reader::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingObject));
  char c = text_[pos_];
  // The brace is accepted before a comma is asked for, which covers both an empty object and the
  // end after a value. A brace that follows a comma is caught separately below.
  if (c == '}') {
    ++pos_;
    --depth_;
    return std::nullopt;
  }
  // depth_ must be at least 1 here, or the index would wrap. That holds while the object entered
  // by begin_object is still open.
  bool& first = first_[depth_ - 1];
  if (!first) {
    if (c != ',') return std::unexpected(error_at_next(syntax::kExpectedObjectCommaOrEnd));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingValue));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_at_next(syntax::kTrailingComma));
  }
  first = false;
  if (c != '"') return std::unexpected(error_at_next(syntax::kKeyMustBeAString));
  ++pos_;
  auto key = scan_string();
  if (!key) return std::unexpected(key.error());
  colon_pending_ = true;
  return *key;
}

std::expected<bool, Error> Reader::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingList));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  bool& first = first_[depth_ - 1];
  if (!first) {
    if (c != ',') return std::unexpected(error_at_next(syntax::kExpectedListCommaOrEnd));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_after(syntax::kEofWhileParsingValue));
    if (text_[pos_] == ']') return std::unexpected(error_at_next(syntax::kTrailingComma));
  }
  // True means that a value must follow, not that one is there: for `[,` it is returned as well,
  // and the next peek refuses the comma.
  first = false;
  return true;
}

// Goes through the same readers as a wanted value, so a skipped one must be just as well-formed.
// The recursion deepens by one call per open container, and the depth limit in enter bounds it.
std::expected<void, Error> Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null: return read_null();
    case Kind::Bool: {
      auto value = read_bool();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::Number: {
      auto value = read_number();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::String: {
      auto value = read_string();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case Kind::Array: {
      if (auto begin = begin_array(); !begin) return begin;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto element = skip_value(); !element) return element;
      }
    }
    case Kind::Object: {
      if (auto begin = begin_object(); !begin) return begin;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto value = skip_value(); !value) return value;
      }
    }
  }
  return {};
}

// Any byte left after the whitespace is an error at that byte, such as the 2 in `1 2`.
std::expected<void, Error> Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(error_at_next(syntax::kTrailingCharacters));
  return {};
}

// The readers call this only when peek has shown another kind than theirs, and read_number is
// called below only for a number, so the two cannot call each other without end.
Error Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  std::string found;
  switch (*kind) {
    case Kind::Null: {
      ++pos_;
      if (auto rest = expect_literal("ull"); !rest) return rest.error();
      found = describe_null();
      break;
    }
    case Kind::Bool: {
      const bool value = text_[pos_++] == 't';
      if (auto rest = expect_literal(value ? "rue" : "alse"); !rest) return rest.error();
      found = describe_bool(value);
      break;
    }
    case Kind::Number: {
      auto number = read_number();
      if (!number) return number.error();
      found = number->describe();
      break;
    }
    case Kind::String: {
      ++pos_;
      auto text = scan_string();
      if (!text) return text.error();
      found = describe_string(*text);
      break;
    }
    case Kind::Array:
      // Only the bracket is consumed; depth_ and first_ are not updated as enter would do, so the
      // container cannot be read on from here.
      ++pos_;
      found = describe_sequence();
      break;
    case Kind::Object:
      ++pos_;
      found = describe_map();
      break;
  }
  // The qualifier is needed because the member of the same name hides the free function.
  return error(json::invalid_type(found, expected));
}

}  // namespace vk::json
