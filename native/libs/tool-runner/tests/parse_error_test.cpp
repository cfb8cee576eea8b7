/*
 * Checks the message, debug form and cause of a ParseError together, from one table that covers
 * each alternative of its variant.
 */
#include "tool-runner/parse_error.h"

#include <gtest/gtest.h>

namespace vk::tool_runner {
namespace {

TEST(ParseError, MessagesDebugFormsAndCauses) {
  const RegexError regex{"missing ): (?P<value>"};
  // The fields are valid_up_to and error_len: three good bytes, then one bad byte.
  const json::Utf8Error bad{3, 1};
  // No error length means the input ended inside a sequence, which changes the message from
  // "invalid" to "incomplete" and prints None.
  const json::Utf8Error cut{2, std::nullopt};
  struct Case {
    ParseError error;
    std::string_view message;
    std::string_view debug;
    std::optional<ParseError::Cause> cause;
  };
  // The raw strings keep the quotation marks that the debug form puts around text.
  const Case cases[] = {
      {ParseError::InvalidRegex{regex}, "The provided regex pattern is invalid: missing ): (?P<value>",
       R"(InvalidRegex(RegexError { message: "missing ): (?P<value>" }))", regex},
      {ParseError::InvalidUtf8{bad},
       "Command output was not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3",
       "InvalidUtf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })", bad},
      {ParseError::InvalidUtf8{cut}, "Command output was not valid UTF-8: incomplete utf-8 byte sequence from index 2",
       "InvalidUtf8(Utf8Error { valid_up_to: 2, error_len: None })", cut},
      {ParseError::KeyNotFound{"_default_"}, "The requested key '_default_' was not found in the output",
       R"(KeyNotFound("_default_"))", std::nullopt},
      {ParseError::TypeMismatch{"300"}, "Failed to parse value: 300", R"(TypeMismatch("300"))", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(tracing::debug_string(c.error), c.debug);
    // The causes compare as optionals, so a cause where none is expected fails as well.
    EXPECT_EQ(c.error.cause(), c.cause) << c.debug;
  }
}

}  // namespace
}  // namespace vk::tool_runner
