// The error of reading values out of a program's printed text.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "json/utf8.h"
#include "tracing/debug.h"

namespace vk::tool_runner {

// A pattern the regular-expression engine did not compile, with the engine's message.
struct RegexError {
  std::string message;
  friend bool operator==(const RegexError&, const RegexError&) = default;
};

// Command output failed to parse.
class ParseError {
 public:
  struct InvalidRegex {
    RegexError error;
    friend bool operator==(const InvalidRegex&, const InvalidRegex&) = default;
  };
  struct InvalidUtf8 {
    json::Utf8Error error;
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
  };
  struct KeyNotFound {
    std::string key;
    friend bool operator==(const KeyNotFound&, const KeyNotFound&) = default;
  };
  struct TypeMismatch {
    std::string text;  // the text that failed to convert
    friend bool operator==(const TypeMismatch&, const TypeMismatch&) = default;
  };
  using Variant = std::variant<InvalidRegex, InvalidUtf8, KeyNotFound, TypeMismatch>;
  using Cause = std::variant<RegexError, json::Utf8Error>;

  template <typename T>
  requires std::constructible_from<Variant, T> ParseError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }
  std::string message() const;
  // The wrapped engine or decoding error; nothing for KeyNotFound and TypeMismatch.
  std::optional<Cause> cause() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Variant value_;
};

// RegexError { message: "m" }, InvalidUtf8(Utf8Error { valid_up_to: 1, error_len: Some(1) }),
// KeyNotFound("k").
void write_debug(tracing::DebugWriter& w, const RegexError& error);
void write_debug(tracing::DebugWriter& w, const ParseError& error);

}  // namespace vk::tool_runner
