#pragma once

// The shortest round-trip decimal digits of a finite float or double.

#include <charconv>
#include <string>

namespace vk::json::detail {

// The value is 0.digits x 10^exponent (digits without leading or trailing zeros, "0" for zero).
struct Digits {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exponent = 0;
};

template <typename Float>
Digits shortest_digits(Float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  Digits result;
  const char* p = buffer;
  if (*p == '-') {
    result.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') result.digits[result.count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  result.exponent = exponent + 1;
  return result;
}

// The digits written positionally, with no exponent, and ".0" when they form an integer.
inline void append_positional(std::string& out, const Digits& d) {
  if (d.negative) out += '-';
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.exponent >= d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    out.append(static_cast<std::size_t>(d.exponent - d.count), '0');
    out += ".0";
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.exponent));
    out += '.';
    out.append(d.digits + d.exponent, static_cast<std::size_t>(d.count - d.exponent));
  }
}

}  // namespace vk::json::detail
