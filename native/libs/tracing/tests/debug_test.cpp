/*
 * Pins down the text that debug formatting produces, from single strings and floats up to records,
 * containers and event fields. The demo types supply write_debug overloads, which debug_string and
 * debug_field reach through the same writer. Most tests are tables of input and exact expected
 * output, so a change in formatting shows up as a failing row.
 */
#include "tracing/debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "tracing/tracing.h"

namespace demo {

struct Operation {
  std::int64_t id;
  std::string name;
  std::optional<std::string> note;
};

// Lives in the type's own namespace, where argument-dependent lookup can find it. The optional
// note shows as None or Some("n").
void write_debug(vk::tracing::DebugWriter& w, const Operation& op) {
  w.debug_struct("Operation").field("id", op.id).field("name", op.name).field("note", op.note).finish();
}

struct Ping {};
// A tuple without fields is written as the bare name, with no parentheses.
void write_debug(vk::tracing::DebugWriter& w, const Ping&) { w.debug_tuple("Ping").finish(); }

struct Abort {
  std::string reason;
};
void write_debug(vk::tracing::DebugWriter& w, const Abort& abort) {
  w.debug_tuple("Abort").field(abort.reason).finish();
}

}  // namespace demo

namespace vk::tracing {
namespace {

// Quotes, backslashes and control characters are escaped, but printable UTF-8 stays as it is. The
// invisible U+200B is escaped as well, and the invalid byte ff becomes the replacement character,
// ef bf bd. The row with a zero byte gives its length, 3 + 1 + 3 = 7, because a plain literal
// would end at that byte.
TEST(Quoted, EscapesLikeADebugString) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's", R"("it's")"},
      {"h\xc3\xa4lsa \xe2\x82\xac", "\"h\xc3\xa4lsa \xe2\x82\xac\""},
      {"\xc2\x85 \xe2\x80\x8b", R"("\u{85} \u{200b}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.expected) << c.expected;
}

TEST(AppendFloat, WritesShortestFormWithFractionOrExponent) {
  const struct {
    double value;
    std::string_view expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.5, "2.5"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e20, "1.25e20"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_float(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DebugWriter, BuildsRecordForms) {
  EXPECT_EQ(debug_string(demo::Operation{7, "kill \"x\"", std::nullopt}),
            R"(Operation { id: 7, name: "kill \"x\"", note: None })");
  EXPECT_EQ(debug_string(demo::Operation{-1, "", "n"}), R"(Operation { id: -1, name: "", note: Some("n") })");
  EXPECT_EQ(debug_string(demo::Ping{}), "Ping");
  EXPECT_EQ(debug_string(demo::Abort{"user"}), R"(Abort("user"))");
  EXPECT_EQ(debug_string(std::vector<demo::Ping>{{}, {}}), "[Ping, Ping]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::map<std::string, bool>{{"a", true}, {"b", false}}), R"({"a": true, "b": false})");
  EXPECT_EQ(debug_string(2.0f), "2.0");
}

// Text fields render without quotes or escapes, unlike strings inside a debug value. Text given to
// debug_field is taken as already formatted, so Some("x") is not quoted again. The unsigned row is
// the largest 64-bit value, which a detour through a signed type would spoil.
TEST(Render, ShowsEachFieldKind) {
  const struct {
    Field field;
    FieldKind kind;
    std::string_view rendered;
  } cases[] = {
      {field("t", "a \"b\""), FieldKind::text, "a \"b\""},
      {field("t", std::string("s")), FieldKind::text, "s"},
      {field("i", -42), FieldKind::signed_integer, "-42"},
      {field("u", std::uint64_t{18446744073709551615u}), FieldKind::unsigned_integer, "18446744073709551615"},
      {field("f", 2.0), FieldKind::floating, "2.0"},
      {field("b", true), FieldKind::boolean, "true"},
      {debug_field("d", R"(Some("x"))"), FieldKind::debug, R"(Some("x"))"},
      {debug_field("d", demo::Abort{"x"}), FieldKind::debug, R"(Abort("x"))"},
      {display_field("e", 12), FieldKind::debug, "12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.kind(), c.kind) << c.rendered;
    EXPECT_EQ(render(c.field.value), c.rendered);
  }
}

}  // namespace
}  // namespace vk::tracing
