/*
 * Gives parse errors their three outward forms: a message for people, a debug form and the wrapped
 * cause. Each is chosen by the alternative held in the error's variant, through std::visit, get_if
 * or the variant's index. UTF-8 errors take a detour in the debug form, through a local wrapper
 * that has a write_debug of its own.
 */
#include "tool-runner/parse_error.h"

#include <fmt/format.h>

#include <array>

#include "runtime/overloaded.h"

namespace vk::tool_runner {
namespace {

using runtime::Overloaded;

// Indexed by the variant's index(), so the order must stay that of ParseError::Variant; a swapped
// pair would print the wrong name without a compile error.
constexpr std::array<std::string_view, 4> kParseVariantNames{"InvalidRegex", "InvalidUtf8", "KeyNotFound",
                                                             "TypeMismatch"};

// The debug form of a UTF-8 error, which the json library (below tracing's debug forms) cannot give.
struct Utf8ErrorDebug {
  // Only a reference, so the wrapper must not outlive the error; it is made for a single field()
  // call.
  const json::Utf8Error& error;
};

void write_debug(tracing::DebugWriter& w, const Utf8ErrorDebug& debug) {
  w.debug_struct("Utf8Error")
      .field("valid_up_to", debug.error.valid_up_to)
      .field("error_len", debug.error.error_len)
      .finish();
}

}  // namespace

void write_debug(tracing::DebugWriter& w, const RegexError& error) {
  w.debug_struct("RegexError").field("message", error.message).finish();
}

std::string ParseError::message() const {
  // std::visit needs a handler for each alternative, so one added to the variant without a message
  // here does not compile.
  return std::visit(
      Overloaded{
          [](const InvalidRegex& v) { return "The provided regex pattern is invalid: " + v.error.message; },
          [](const InvalidUtf8& v) { return "Command output was not valid UTF-8: " + v.error.message(); },
          [](const KeyNotFound& v) { return fmt::format("The requested key '{}' was not found in the output", v.key); },
          [](const TypeMismatch& v) { return "Failed to parse value: " + v.text; },
      },
      value_);
}

std::optional<ParseError::Cause> ParseError::cause() const {
  if (const auto* regex = std::get_if<InvalidRegex>(&value_)) return regex->error;
  if (const auto* utf8 = std::get_if<InvalidUtf8>(&value_)) return utf8->error;
  // KeyNotFound and TypeMismatch hold plain text and wrap no other error.
  return std::nullopt;
}

void write_debug(tracing::DebugWriter& w, const ParseError& error) {
  auto tuple = w.debug_tuple(kParseVariantNames[error.value().index()]);
  std::visit(Overloaded{
                 [&](const ParseError::InvalidRegex& v) { tuple.field(v.error); },
                 [&](const ParseError::InvalidUtf8& v) { tuple.field(Utf8ErrorDebug{v.error}); },
                 [&](const ParseError::KeyNotFound& v) { tuple.field(v.key); },
                 [&](const ParseError::TypeMismatch& v) { tuple.field(v.text); },
             },
             error.value());
  tuple.finish();
}

}  // namespace vk::tool_runner
