#include "json/utf8.h"

#include <gtest/gtest.h>

namespace vk::json {
namespace {

TEST(Utf8Error, NamesTheValidPrefixAndTheBadSequence) {
  const std::pair<std::string_view, std::optional<Utf8Error>> cases[] = {
      {"", std::nullopt},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", Utf8Error{2, 1}},
      {"ab\xe2\x82x", Utf8Error{2, 2}},
      {"ab\xe2\x82", Utf8Error{2, std::nullopt}},
      {"\xed\xa0\x80", Utf8Error{0, 1}},  // a surrogate
      {"\xc0\xaf", Utf8Error{0, 1}},      // an overlong form
      // A run of characters of a non-Latin script, then a stray byte or a character cut short.
      {"\xe4\xb8\xad\xe6\x96\x87\xff", Utf8Error{6, 1}},
      {"\xe4\xb8\xad\xe6\x96\x87\xe6\x96", Utf8Error{6, std::nullopt}},
      {"\xe4\xb8\xad\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80", Utf8Error{9, 1}},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(utf8_error(bytes), expected) << "case " << &bytes - &cases[0].first;
}

TEST(LossyUtf8, ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xe2\x82x", "a\xEF\xBF\xBDx"},          // a sequence cut short by a wrong byte: one replacement
      {"a\xe2\x82", "a\xEF\xBF\xBD"},            // the bytes end inside a sequence
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // two stray bytes: two replacements
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(lossy_utf8(bytes), expected) << "case " << &bytes - &cases[0].first;
}

}  // namespace
}  // namespace vk::json
