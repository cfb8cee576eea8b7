#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "digits.h"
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

// The first byte from `p` on that is written as an escape, or `end`.
const char* find_escaped(const char* p, const char* end) { return detail::find_special<detail::escaped_bytes>(p, end); }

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
  for (const char* p = find_escaped(run, end); p != end; p = find_escaped(run, end)) {
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    const auto c = static_cast<unsigned char>(*p);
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
