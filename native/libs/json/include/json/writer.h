#pragma once

// Compact JSON writing: string escaping, shortest round-trip floats, and a Writer that places
// the commas and colons of nested objects and arrays.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vk::json {

// A JSON string: \" and \\ escaped, \b \t \n \f \r for those control characters, \u00xx (lower
// case) for the other characters below U+0020; everything else, "/" and non-ASCII included,
// unchanged. Bytes that are not UTF-8 are written as lossy_utf8 gives them, each invalid sequence
// as U+FFFD, so that every string written reads back.
void append_string(std::string& out, std::string_view text);

// Where a float switches from positional to exponent notation (see append_float32).
struct FloatStyle {
  int max_integer_exponent;   // positional while the decimal exponent k is at most this
  int min_fraction_exponent;  // positional "0.00ddd" while k is greater than this
};
inline constexpr FloatStyle kFloat32Style{13, -6};
inline constexpr FloatStyle kFloat64Style{16, -5};

// The shortest decimal digit string d1..dn that reads back to the same value, the value being
// 0.d1..dn x 10^k: an integer with k <= 13 as the digits, zeros and ".0" (2.0, 1500.0); with
// 0 < k <= 13 the digits with the point inside (12.34); with -6 < k <= 0 "0.", zeros, digits
// (0.001234); otherwise d1, "." and the other digits when there are any, "e" and k - 1 (1e20,
// 1.5e-7). Zero is 0.0 or -0.0; NaN and the infinities are null.
void append_float32(std::string& out, float value);
// The same for a double, with the limits 16 and -5 (1e15 is 1000000000000000.0, 1e-6 is 1e-6).
void append_float64(std::string& out, double value);

// A finite value by the same digit rules with any limits (a debug rendering uses {16, -4}).
void append_finite_float(std::string& out, float value, FloatStyle style);
void append_finite_float(std::string& out, double value, FloatStyle style);

void append_integer(std::string& out, std::int64_t value);

// What a writer that refuses texts that are not UTF-8 keeps. Such a writer is for texts that a
// replaced character would change unseen (a path, a program, a signature): it writes a bad text
// all the same and notes the key it stood under (a bad key notes itself, with replacement
// characters), and its caller drops what was written and fails.
struct Refusal {
  std::string key;                     // the last key written
  std::optional<std::string> refused;  // the first refused text's key; nothing while all were UTF-8
};

class Writer {
 public:
  // Writes texts that are not UTF-8 with replacement characters, or refuses them into `refusal`.
  explicit Writer(std::string& out, Refusal* refusal = nullptr) : out_(out), refusal_(refusal) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    if (refusal_) note_key(name);
    append_string(out_, name);
    out_ += ':';
    first_ = true;
  }

  void null() { scalar("null"); }
  void boolean(bool value) { scalar(value ? "true" : "false"); }
  void integer(std::int64_t value) {
    separate();
    append_integer(out_, value);
    first_ = false;
  }
  // A 64-bit integer as a JSON string of its decimal digits.
  void integer_string(std::int64_t value) {
    separate();
    out_ += '"';
    append_integer(out_, value);
    out_ += '"';
    first_ = false;
  }
  void string(std::string_view text) {
    separate();
    if (refusal_) note_text(text);
    append_string(out_, text);
    first_ = false;
  }
  void float32(float value) {
    separate();
    append_float32(out_, value);
    first_ = false;
  }
  void float64(double value) {
    separate();
    append_float64(out_, value);
    first_ = false;
  }
  // A value that is already JSON text.
  void raw(std::string_view json) { scalar(json); }

  std::string& out() { return out_; }

 private:
  void note_key(std::string_view name);
  void note_text(std::string_view text);

  void separate() {
    if (!first_) out_ += ',';
  }
  void open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  void scalar(std::string_view text) {
    separate();
    out_ += text;
    first_ = false;
  }

  std::string& out_;
  // True where the next key or value opens its container (or follows a key): no comma before it.
  bool first_ = true;
  Refusal* refusal_;
};

// "field `installLocation` contains invalid UTF-8 characters": why a text under that key was
// refused.
std::string not_utf8_message(std::string_view key);

// The text that `write(writer)` writes with a refusing writer, or the failure of the first text
// that was not UTF-8.
template <class Write>
std::expected<std::string, std::string> write_exact(Write&& write) {
  std::string out;
  Refusal refusal;
  Writer writer(out, &refusal);
  write(writer);
  if (refusal.refused) return std::unexpected(not_utf8_message(*refusal.refused));
  return out;
}

}  // namespace vk::json
