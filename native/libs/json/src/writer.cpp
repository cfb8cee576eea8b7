#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "digits.h"
#include "json/utf8.h"
#include "multibyte.h"
#include "scan.h"

namespace vk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of a byte below 0x20 or of " and \; nullptr for a byte written as it is.
constexpr const char* escape_of(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Marks the bytes written as escapes and the bytes of multi-byte characters, which are checked:
// below 0x20 or from 0x80 on is one unsigned comparison once 0x20 is moved to 0.
inline auto escaped_or_high_bytes(detail::Block block) {
  return ((block - 0x20) >= 0x60) | (block == '"') | (block == '\\');
}

// The first byte from `p` on that is written as an escape or begins a multi-byte character, or
// `end`.
const char* find_special(const char* p, const char* end) { return detail::find_special<escaped_or_high_bytes>(p, end); }

// The length of the invalid sequence that `rest` begins with, which lossy_utf8 replaces by one
// U+FFFD: utf8_error finds no valid prefix here, so it measures that sequence.
std::size_t invalid_sequence_length(std::string_view rest) { return utf8_error(rest)->error_len.value_or(rest.size()); }

template <typename Float>
void append_finite(std::string& out, Float value, FloatStyle style) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const detail::Digits d = detail::shortest_digits(value);
  const int k = d.exponent;
  if ((k <= style.max_integer_exponent && k > 0) || (k <= 0 && k > style.min_fraction_exponent)) {
    detail::append_positional(out, d);
    return;
  }
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  append_integer(out, k - 1);
}

template <typename Float>
void append_json_float(std::string& out, Float value, FloatStyle style) {
  if (std::isfinite(value)) {
    append_finite(out, value, style);
  } else {
    out += "null";
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Room for the text and its quotation marks up front, growing the way appends would, so that a
  // long text is copied once.
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  out += '"';
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // start of the bytes not yet copied
  for (const char* p = find_special(run, end); p != end; p = find_special(p, end)) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Well-formed characters stay in the run; an invalid sequence is replaced.
      if (const char* after = detail::skip_multibyte_run(p, end); after != p) {
        p = after;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out += kReplacement;
      run = p += invalid_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    run = ++p;
    if (const char* escape = escape_of(c)) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void Writer::note_key(std::string_view name) {
  refusal_->key.assign(name);
  if (!refusal_->refused && !valid_utf8(name)) refusal_->refused = lossy_utf8(name);
}

void Writer::note_text(std::string_view text) {
  if (!refusal_->refused && !valid_utf8(text)) refusal_->refused = lossy_utf8(refusal_->key);
}

std::string not_utf8_message(std::string_view key) {
  return fmt::format("field `{}` contains invalid UTF-8 characters", key);
}

void append_float32(std::string& out, float value) { append_json_float(out, value, kFloat32Style); }

void append_float64(std::string& out, double value) { append_json_float(out, value, kFloat64Style); }

void append_finite_float(std::string& out, float value, FloatStyle style) { append_finite(out, value, style); }

void append_finite_float(std::string& out, double value, FloatStyle style) { append_finite(out, value, style); }

void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace vk::json
