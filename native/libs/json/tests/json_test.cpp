/*
 * Checks the JSON reader, the writer, the record and variant tables and the UTF-8 functions by
 * comparing exact text, so error wording, line and column are held fixed along with the values.
 * Small helpers turn either outcome of a read into one string: canonical copies a document through
 * reader and writer, while read_sample and read_step go through typed tables and back. The tests
 * of long texts share the run lengths in kMaxRunBefore and kRunsAfter, which put a piece on both
 * sides of the scanner's block boundaries. Readers and writers are made afresh for each document,
 * so no case depends on an earlier one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "json/error.h"
#include "json/fields.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace vk::json {
namespace {

// Walks any JSON value with the reader and writes it back compactly with the writer; numbers
// keep their literal, so the text shows exactly what the reader saw.
std::expected<void, Error> copy_value(Reader& reader, Writer& writer) {
  // Peeking leaves the value in place, so its kind can pick the read call that fits. Containers
  // call this function again for each member, which makes the recursion as deep as the nesting;
  // the reader's depth limit is what bounds it. An error passes up through the levels unchanged.
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      if (auto v = reader.read_null(); !v) return v;
      writer.null();
      return {};
    case Kind::Bool: {
      auto v = reader.read_bool();
      if (!v) return std::unexpected(v.error());
      writer.boolean(*v);
      return {};
    }
    case Kind::Number: {
      auto v = reader.read_number();
      if (!v) return std::unexpected(v.error());
      // Going through a double would turn -12.5e+3 into -12500.0 and lose 1e-400 altogether, hence
      // the raw literal.
      writer.raw(v->literal);
      return {};
    }
    case Kind::String: {
      auto v = reader.read_string();
      if (!v) return std::unexpected(v.error());
      writer.string(*v);
      return {};
    }
    case Kind::Array: {
      if (auto v = reader.begin_array(); !v) return v;
      writer.begin_array();
      for (;;) {
        // Three outcomes: an error, false at the closing bracket, or true with an element waiting.
        // That element has to be read whole before the next call, or the reader would look for a
        // comma in the middle of it.
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto v = copy_value(reader, writer); !v) return v;
      }
      writer.end_array();
      return {};
    }
    case Kind::Object: {
      if (auto v = reader.begin_object(); !v) return v;
      writer.begin_object();
      for (;;) {
        // The result is an optional inside an expected: the outer one carries an error, the inner
        // one is empty at the closing brace. That is why the key itself takes two dereferences.
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        writer.key(**key);
        if (auto v = copy_value(reader, writer); !v) return v;
      }
      writer.end_object();
      return {};
    }
  }
  return {};
}

// Gives the compact copy of the document, or "error: " and the error's text. The function passed
// in reads one value only; refusing what follows it, as in "{} x", is left to read_document.
std::string canonical(std::string_view text) {
  std::string out;
  Writer writer(out);
  auto done = read_document(text, [&](Reader& reader) { return copy_value(reader, writer); });
  // When the read fails halfway, out already holds the start of the copy; it is dropped and only
  // the error is returned.
  return done ? out : "error: " + done.error().text();
}

// Long texts are scanned sixteen bytes at a time, and plain runs four blocks at a time. The
// boundary tests put a piece after plain runs of every length up to past the second group of four
// blocks, and plain runs of these lengths after it.
constexpr std::size_t kMaxRunBefore = 2 * 64 + 17;
// Lengths next to one block (16 bytes) and next to four blocks (64 bytes). With 0 the piece is the
// last thing in the text, so it falls into the short tail unless it happens to fill a block.
constexpr std::size_t kRunsAfter[] = {0, 1, 15, 16, 17, 63, 64, 65};

// One row of a table test: the text given and the exact text that must come out, be it a value or
// an error.
struct TextCase {
  std::string input;
  std::string expected;
};

// Columns count bytes from 1, and an error names the byte that proved the text wrong: in "[1,]"
// that is the bracket, byte 4. A text that ends early gives the number of bytes read on its last
// line, so "nul" ends at column 3 and the empty text at column 0.
TEST(JsonReader, ReadsValidDocumentsAndReportsMalformedTextWithPosition) {
  const std::vector<TextCase> cases = {
      {"null", "null"},
      {" \t\r\n true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-12.5e+3", "-12.5e+3"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"h\xC3\xA9llo\"", "\"h\xC3\xA9llo\""},
      {R"( {"a" : [1, {"b":null}, []], "c":{}} )", R"({"a":[1,{"b":null},[]],"c":{}})"},
      {"[]", "[]"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "error: EOF while parsing a value at line 2 column 2"},
      {"x", "error: expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
      {"nul", "error: EOF while parsing a value at line 1 column 3"},
      {"trux", "error: expected ident at line 1 column 4"},
      {"{} x", "error: trailing characters at line 1 column 4"},
      {"{}\n{}", "error: trailing characters at line 2 column 1"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"[1", "error: EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "error: invalid escape at line 1 column 3"},
      {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
      {R"("\udc00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "error: unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xC3\x28\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xF0\x9F\x98\"", "error: invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "error: invalid unicode code point at line 1 column 2"},
      {"01", "error: invalid number at line 1 column 2"},
      {"-", "error: EOF while parsing a value at line 1 column 1"},
      {"-a", "error: invalid number at line 1 column 2"},
      {"1.", "error: EOF while parsing a value at line 1 column 2"},
      {"1.e5", "error: invalid number at line 1 column 3"},
      {"1e+", "error: EOF while parsing a value at line 1 column 3"},
      {"+1", "error: expected value at line 1 column 1"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"1e-400", "1e-400"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.input), c.expected) << c.input;
}

// Exponents far beyond any integer type: the number becomes out of range or zero, as its
// magnitude says, and nothing overflows on the way.
TEST(JsonReader, SaturatesHugeExponents) {
  // Reads the text as a single number and shows how it was understood, since copying the literal,
  // as canonical does, would hide a value that became zero.
  const auto read = [](std::string_view text) -> std::string {
    auto number = read_document(text, [](Reader& reader) { return reader.read_number(); });
    return number ? number->describe() : "error: " + number.error().text();
  };
  // These 400 digits alone exceed the range of a double, so the mantissa's length and the exponent
  // have to be weighed together.
  const std::string long_mantissa(400, '7');
  // Used in two ways. Inside an exponent they are leading zeros that must not count: "1e", the
  // zeros and "1" is 10. After a decimal point they shift the value: "0.", the zeros and "1e401"
  // is 1e-401 times 1e401, which is 1.
  const std::string zeros(400, '0');
  const std::vector<TextCase> cases = {
      {"1e9223372036854775807", "error: number out of range at line 1 column 21"},
      {"1e+9223372036854775807", "error: number out of range at line 1 column 22"},
      {"\r1e9223372036854775807\r", "error: number out of range at line 1 column 22"},
      {"1e99999999999999999999999999", "error: number out of range at line 1 column 28"},
      {"0.01e-9223372036854775808", "floating point `0.0`"},
      {"-1e-99999999999999999999999999", "floating point `-0.0`"},
      {"\r0.01e-9223372036854775808\r", "floating point `0.0`"},
      {"1e" + zeros + "1", "floating point `10.0`"},
      {"1e-" + zeros + "400", "floating point `0.0`"},
      {"1e+" + zeros + "400", "error: number out of range at line 1 column 406"},
      {long_mantissa + "e9223372036854775807", "error: number out of range at line 1 column 420"},
      {long_mantissa + "e-9223372036854775808", "floating point `0.0`"},
      {"0." + zeros + long_mantissa + "e9223372036854775807", "error: number out of range at line 1 column 822"},
      {"0." + zeros + "1e401", "floating point `1.0`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// Each kind of byte that needs care, placed at every offset of a long string.
TEST(JsonReader, ReadsEveryKindOfByteAtEveryOffsetOfALongString) {
  struct Probe {
    std::string json;     // placed inside the string
    std::string written;  // the decoded piece as the writer writes it back; empty for an error
    // Left empty for a piece that reads well; the loop below uses this to choose between the
    // written text and an error as the expected result.
    std::string_view error = {};
    std::size_t column = 0;  // of the error, counted from the byte before the piece
  };
  const std::vector<Probe> probes = {
      {R"(\n)", R"(\n)"},
      {R"(\")", R"(\")"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {" ", " "},
      {"\x7F", "\x7F"},
      {"\\t\xC3\xA9", "\\t\xC3\xA9"},
      {"\x80", "", syntax::kInvalidUnicodeCodePoint, 1},
      {"\xFF", "", syntax::kInvalidUnicodeCodePoint, 1},
      {"\xE2\x82", "", syntax::kInvalidUnicodeCodePoint, 1},
      {"\xC3\xA9\xC3", "", syntax::kInvalidUnicodeCodePoint, 3},
      {"\x01", "", syntax::kControlCharacter, 1},
      {"\x1F", "", syntax::kControlCharacter, 1},
      {R"(\x)", "", syntax::kInvalidEscape, 2},
      {"\\n\x1F", "", syntax::kControlCharacter, 3},
  };
  for (const auto& probe : probes) {
    // Starting at 0 and including the last length gives 146 offsets, so the piece begins at each
    // position within a block, and a piece of several bytes also lies across block boundaries.
    for (std::size_t before = 0; before <= kMaxRunBefore; ++before) {
      for (const std::size_t after : kRunsAfter) {
        const std::string a(before, 'a'), b(after, 'b');
        // The 1 added to the column stands for the opening quotation mark. With three plain bytes
        // before it, a lone 0x80 is byte 5 of the document: 3 + 1 + 1.
        const std::string expected = probe.error.empty() ? '"' + a + probe.written + b + '"'
                                                         : "error: " + std::string(probe.error) + " at line 1 column " +
                                                               std::to_string(before + probe.column + 1);
        EXPECT_EQ(canonical('"' + a + probe.json + b + '"'), expected) << probe.json << " after " << before;
      }
    }
  }
}

// In an unclosed string the column equals the number of bytes given, whatever the length of the
// plain run.
TEST(JsonReader, ReportsStringsThatEndEarlyAfterALongRun) {
  for (std::size_t length = 0; length <= kMaxRunBefore; ++length) {
    const std::string a(length, 'a');
    const std::string eof = "error: EOF while parsing a string at line 1 column ";
    EXPECT_EQ(canonical('"' + a), eof + std::to_string(length + 1));
    // The quotation mark and the two bytes of the escape come before the run, hence 3 more than
    // its length.
    EXPECT_EQ(canonical("\"\\t" + a), eof + std::to_string(length + 3));
    // A backslash as the last byte counts as an unfinished string, not as an invalid escape.
    EXPECT_EQ(canonical('"' + a + '\\'), eof + std::to_string(length + 2));
    // The control character lies before the end of the text, so it is reported instead of the
    // missing quotation mark.
    EXPECT_EQ(canonical('"' + a + '\x1F'),
              "error: " + std::string(syntax::kControlCharacter) + " at line 1 column " + std::to_string(length + 2));
  }
}

// Arrays nested kMaxDepth - 1 deep still read, one level more is refused. The column in the
// expected text is written out as a number, so it has to be looked at again when kMaxDepth
// changes.
TEST(JsonReader, LimitsNesting) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(canonical(nested(kMaxDepth - 1)), nested(kMaxDepth - 1));
  EXPECT_EQ(canonical(nested(kMaxDepth)), "error: recursion limit exceeded at line 1 column 128");

  std::string objects;
  // None of these objects is closed. The expected error is therefore the depth limit and not the
  // end of the text, which shows that skipping a value stops at the limit just as reading one
  // does.
  for (std::size_t i = 0; i < 10'000; ++i) objects += "{\"a\":";
  Reader reader(objects);
  EXPECT_EQ(reader.skip_value().error().message, syntax::kRecursionLimitExceeded);
}

// A literal is integral when it has no point or exponent and fits either a signed or an unsigned
// 64-bit integer. One step past either end, at -9223372036854775809 or 18446744073709551616, it
// becomes a floating-point number and is shown with the shortest digits of the nearest double.
TEST(JsonReader, ClassifiesNumbers) {
  struct Case {
    std::string literal;
    bool integral;
    std::string description;
  };
  // Descriptions are written without an exponent: 1.5e-7 is shown as 0.00000015, although
  // append_float64 would write 1.5e-7.
  const std::vector<Case> cases = {
      {"5", true, "integer `5`"},
      {"-5", true, "integer `-5`"},
      {"18446744073709551615", true, "integer `18446744073709551615`"},
      {"-9223372036854775808", true, "integer `-9223372036854775808`"},
      {"-9223372036854775809", false, "floating point `-9223372036854776000.0`"},
      {"18446744073709551616", false, "floating point `18446744073709552000.0`"},
      {"5.0", false, "floating point `5.0`"},
      {"5.5", false, "floating point `5.5`"},
      {"1e20", false, "floating point `100000000000000000000.0`"},
      {"1.5e-7", false, "floating point `0.00000015`"},
      {"-0.0", false, "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    Reader reader(c.literal);
    auto number = reader.read_number();
    ASSERT_TRUE(number) << c.literal;
    EXPECT_EQ(number->integral, c.integral) << c.literal;
    EXPECT_EQ(number->describe(), c.description) << c.literal;
  }
  // The smallest 64-bit integer has a magnitude that no positive std::int64_t can hold, so it
  // catches a conversion that negates too late. Outside the given bounds as_integer returns an
  // empty optional, as it does here for the 32-bit minimum.
  Reader reader("-9223372036854775808");
  auto number = reader.read_number();
  EXPECT_EQ(number->as_integer(std::numeric_limits<std::int64_t>::min(), 0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(number->as_integer(std::numeric_limits<std::int32_t>::min(), 0), std::nullopt);
}

// A scalar of the wrong type is reported at its last byte, since it is read in order to be
// described: "null" gives column 4. An array or object is reported at its opening bracket, because
// its kind alone is enough for the message.
TEST(JsonReader, DescribesWhatWasFoundInTypeErrors) {
  const std::vector<TextCase> cases = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"-3", "invalid type: integer `-3`, expected a string at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected a string at line 1 column 3"},
      {R"("a\"\u0001\n")", R"(invalid type: string "a\"\u{1}\n", expected a boolean at line 1 column 13)"},
      {"[1, 2]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"\n  {\"a\":1}", "invalid type: map, expected a string at line 2 column 3"},
  };
  for (const auto& c : cases) {
    Reader reader(c.input);
    // Asking for a string would succeed on the one input that is a string, so that one is read as
    // a boolean and the others as strings.
    const bool boolean = c.input.starts_with('"');
    const Error error = boolean ? reader.read_bool().error() : reader.read_string().error();
    EXPECT_EQ(error.text(), c.expected) << c.input;
  }
}

// On the third line two spaces and the five bytes of "bad" in its quotation marks make column 7.
// The blank and the colon after the key are not counted, so a caller that rejects a key gets a
// position at the key itself.
TEST(JsonReader, PositionsKeyErrorsAfterTheKey) {
  Reader reader("{\n  \"ok\": 1,\n  \"bad\" : 2}");
  ASSERT_TRUE(reader.begin_object());
  ASSERT_EQ(reader.next_key().value(), "ok");
  // The value of a key has to be consumed, even when it is of no interest, before the next key can
  // be asked for.
  ASSERT_TRUE(reader.skip_value());
  ASSERT_EQ(reader.next_key().value(), "bad");
  EXPECT_EQ(reader.error(unknown_field("bad", {})).text(),
            "unknown field `bad`, there are no fields at line 3 column 7");
  // An error built from a message alone has no position, and its text then leaves out the line and
  // column.
  EXPECT_EQ(Error{"no position"}.text(), "no position");
}

// The wording depends on how many names are allowed: none, one, two joined by "or", or a list
// after "one of". Fields and variants share this pattern.
TEST(JsonErrors, BuildsTheSharedMessages) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", three), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(duplicate_field("examId"), "duplicate field `examId`");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(invalid_length(3, "struct QzAlternative with 4 elements"),
            "invalid length 3, expected struct QzAlternative with 4 elements");
  EXPECT_EQ(invalid_value(describe_integer(3), "x"), "invalid value: integer `3`, expected x");
  EXPECT_EQ(debug_quoted("tab\there \x7F '"), "\"tab\\there \\u{7f} '\"");
}

// A record with every way a field may be given, declared once for reading and writing.
enum class Color { Red, Green };
// The names stand in the order of the enumerators, so Red is "red" and Green is "green". A new
// enumerator needs its name at the same place.
constexpr std::string_view kColors[] = {"red", "green"};

// The initial values of note and color matter beyond construction: they are what a text that
// leaves these fields out ends up with.
struct Sample {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::vector<std::uint8_t> codes;
  std::string note = "none";
  Color color = Color::Red;
};

// The unnamed pointer parameter only selects the overload for Sample; its value is not used. The
// first text is how error messages name the expected type. The order of the fields is the order in
// which keys are written and also the order of the elements when the record is given as an array,
// so moving a field changes both.
constexpr auto json_record(const Sample*) {
  return record("struct Sample", field("id", &Sample::id), field("name", &Sample::name), field("codes", &Sample::codes),
                field("note", &Sample::note).defaulted().also_read_as("remark"),
                field("color", &Sample::color, named(kColors)).defaulted());
}

// Reads a record and writes it back, so defaults and aliases show in the result. Errors come
// without the "error: " that canonical puts in front.
std::string read_sample(std::string_view text) {
  auto sample = read_text<Sample>(text);
  return sample ? to_text(*sample) : sample.error().text();
}

TEST(JsonRecords, ReadAnObjectOrAnArrayAndWriteEveryKeyInOrder) {
  // In an object an absent optional field reads as null, yet in an array its place must be filled:
  // "[1]" fails with length 1, at name, while "[1,null,[]]" may stop before the two defaulted
  // fields. A field given once by its name and once by its alias is a duplicate and is reported
  // under its own name. A missing field can be known only at the closing brace, which is where its
  // error points.
  const std::vector<TextCase> cases = {
      {R"({"name":"x","id":1,"codes":[2],"extra":{"a":[1]}})",
       R"({"id":1,"name":"x","codes":[2],"note":"none","color":"red"})"},
      {R"({"id":1,"codes":[],"remark":"r","color":{"green":null}})",
       R"({"id":1,"name":null,"codes":[],"note":"r","color":"green"})"},
      {R"([1,null,[]])", R"({"id":1,"name":null,"codes":[],"note":"none","color":"red"})"},
      {R"([1,"n",[],"t","green"])", R"({"id":1,"name":"n","codes":[],"note":"t","color":"green"})"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"note":"a","remark":"b","codes":[]})", "duplicate field `note` at line 1 column 27"},
      {R"({"name":null,"codes":[]})", "missing field `id` at line 1 column 24"},
      {R"({"id":1})", "missing field `codes` at line 1 column 8"},
      {R"([1])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 3"},
      {R"([1,null,[],"t","red",6])", "trailing characters at line 1 column 22"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
      {R"({"id":1,"codes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
      {R"({"id":1,"codes":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"id":1,"codes":[],"color":"blue"})",
       "unknown variant `blue`, expected `red` or `green` at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample(c.input), c.expected) << c.input;
}

// An externally tagged variant: a unit variant by its name, the others as {"name": payload}.
struct Stopped {};
// The payload of this variant is the message itself, without an object around it.
struct Failed {
  std::string message;
};
// The payload of this variant is a record, so like Sample it can be read from an object or from an
// array.
struct Moved {
  std::int64_t to = 0;
};
constexpr auto json_record(const Moved*) { return record("struct variant Step::Moved", field("to", &Moved::to)); }

using Step = std::variant<Stopped, Failed, Moved>;
// Each entry ties an alternative to its name and to the shape of its payload: none, the bare
// member, or a record. The same table serves reading and both ways of writing, external and
// adjacent tags.
constexpr auto kSteps = variants(unit<Stopped>("Stopped"), newtype("Failed", &Failed::message),
                                 struct_variant<Moved>("Moved"));

std::string read_step(std::string_view text) {
  auto step = read_document(text, [](Reader& reader) -> std::expected<Step, Error> {
    // A default-constructed Step holds Stopped, its first alternative; read_variant replaces it
    // and reports only success or failure, so out is returned only after a success.
    Step out;
    if (auto read = read_variant(reader, out, kSteps); !read) return std::unexpected(read.error());
    return out;
  });
  if (!step) return step.error().text();
  std::string out;
  Writer writer(out);
  write_variant(writer, *step, kSteps);
  return out;
}

// A unit variant may also come as an object with null, but is written back as a bare name; an
// array payload comes back as an object. The object must hold exactly one key: with a second one
// the error lies on the comma, byte 14 of {"Failed":"a","Stopped":null}.
TEST(JsonRecords, ReadAndWriteExternallyTaggedVariants) {
  const std::vector<TextCase> cases = {
      {R"("Stopped")", R"("Stopped")"},
      {R"({"Stopped":null})", R"("Stopped")"},
      {R"({"Failed":"disk"})", R"({"Failed":"disk"})"},
      {R"({"Moved":{"to":3}})", R"({"Moved":{"to":3}})"},
      {R"({"Moved":[3]})", R"({"Moved":{"to":3}})"},
      {R"("Failed")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Moved")", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"({"Stopped":1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"Gone":null})", "unknown variant `Gone`, expected one of `Stopped`, `Failed`, `Moved` at line 1 column 7"},
      {R"({"Failed":"a","Stopped":null})", "expected value at line 1 column 14"},
      {R"(7)", "expected value at line 1 column 1"},
      {R"({"Moved":{}})", "missing field `to` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_step(c.input), c.expected) << c.input;
}

// The tag and the payload stand side by side under the two given keys. A unit variant leaves the
// payload key out instead of writing null.
TEST(JsonRecords, WriteAdjacentlyTaggedVariants) {
  const auto text_of = [](const Step& step) {
    std::string out;
    Writer writer(out);
    write_adjacently_tagged(writer, step, kSteps, "event", "data");
    return out;
  };
  EXPECT_EQ(text_of(Stopped{}), R"({"event":"Stopped"})");
  EXPECT_EQ(text_of(Failed{"disk"}), R"({"event":"Failed","data":"disk"})");
  EXPECT_EQ(text_of(Moved{3}), R"({"event":"Moved","data":{"to":3}})");
}

// A record with a field whose write can fail: writing stops at the first failure and returns it.
struct CheckedCodec {
  // The value is checked before anything is written for it. With write alone this codec suits a
  // table that is never read, such as kPairTable.
  WriteResult write(Writer& writer, int value) const {
    if (value < 0) return std::unexpected("negative: " + std::to_string(value));
    writer.integer(value);
    return {};
  }
};
struct Pair {
  std::int64_t id = 0;
  int first = 0;
  int second = 0;
};
// Handed to write_record directly, with no json_record overload for Pair. The codec given as third
// argument replaces the default way of writing the two int fields; id keeps the default.
constexpr auto kPairTable = record("struct Pair", field("id", &Pair::id), field("first", &Pair::first, CheckedCodec{}),
                                   field("second", &Pair::second, CheckedCodec{}));

TEST(JsonRecords, AFieldThatCannotBeWrittenFailsTheRecordWithItsText) {
  const auto text_of = [](const Pair& pair) -> std::string {
    std::string out;
    Writer writer(out);
    const auto written = write_record(writer, pair, kPairTable);
    // After a failure out may hold an unfinished object, so the error text is returned in its
    // place.
    return written ? out : written.error();
  };
  EXPECT_EQ(text_of({1, 2, 3}), R"({"id":1,"first":2,"second":3})");
  // Both checked fields would fail here; the text of the first shows that the second was not
  // tried.
  EXPECT_EQ(text_of({1, -2, -3}), "negative: -2");
  EXPECT_EQ(text_of({1, 2, -3}), "negative: -3");
}

TEST(JsonWriter, EscapesStrings) {
  // Bytes with a short escape use it and other control characters get four hex digits: 0x1F gives
  // the digits 1 (0x1F >> 4) and f (0x1F & 0xF). The slash and 0x7F stay as they are. The input
  // with a zero byte needs its length spelled out, since a plain literal would end at that byte.
  const std::vector<TextCase> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\xC3\xA9\xE2\x82\xAC \x7F", "\"\xC3\xA9\xE2\x82\xAC \x7F\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

// Each byte that is escaped, and some that are not, at every offset of a long text, also as its
// last byte; what is written reads back.
TEST(JsonWriter, EscapesAtEveryOffsetOfALongText) {
  // The number of replacement characters follows from how far a sequence was good. F0 9F 98 is a
  // correct start that breaks off, so its three bytes become one. In ED A0 80 the second byte may
  // be at most 9F, so ED is replaced alone, and A0 and 80, which cannot begin a sequence, are
  // replaced one by one.
  const std::vector<TextCase> probes = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1F", R"(\u001f)"},
      {"\"\x01", R"(\"\u0001)"},
      {" ", " "},
      {"\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8: each invalid sequence becomes one U+FFFD, so the text reads back.
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE9", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // a four-byte character cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC3\"", "\xEF\xBF\xBD\\\""},                            // an escape right after a cut character
      // Runs of multi-byte characters, ending in a stray byte, a cut character or an escape.
      {"\xE4\xB8\xAD\xE6\x96\x87\xC3\xA9\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xE6\x96\x87\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xE4\xB8\xAD\xE6\x96\x87\xFF\xE4\xB8\xAD", "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBF\xBD\xE4\xB8\xAD"},
      {"\xE4\xB8\xAD\xE6\x96", "\xE4\xB8\xAD\xEF\xBF\xBD"},
      {"\xE4\xB8\xAD\n", "\xE4\xB8\xAD\\n"},
  };
  for (const auto& probe : probes) {
    for (std::size_t before = 0; before <= kMaxRunBefore; ++before) {
      for (const std::size_t after : kRunsAfter) {
        const std::string a(before, 'a'), b(after, 'b');
        // Text already present shows that append_string adds to the string and leaves its earlier
        // content alone; the bracket is cut off again before reading back.
        std::string out = "[";
        append_string(out, a + probe.input + b);
        EXPECT_EQ(out, "[\"" + a + probe.expected + b + '"') << probe.expected << " after " << before;
        // The writer and lossy_utf8 must replace the same sequences, so the text read back is
        // compared with the lossy copy of the input. A failed read becomes "unreadable", which
        // cannot match.
        EXPECT_EQ(read_text<std::string>(out.substr(1)).value_or("unreadable"), lossy_utf8(a + probe.input + b))
            << probe.expected << " after " << before;
      }
    }
  }
}

// A refusing writer writes on, and notes the key of the first text that was not UTF-8, or the key
// itself; a replacing writer refuses nothing.
TEST(JsonWriter, NamesTheFirstRefusedText) {
  struct Case {
    std::string key;
    std::string value;
    // What a refusing writer notes for this key and value; when empty, the text under "later" is
    // the first bad one.
    std::optional<std::string> refused;
  };
  // In the second row the value is bad, so the key noted last, "name", is recorded. In the third
  // the key itself is bad and is recorded with its stray byte replaced. In both, the bad text
  // under "later" comes too late to change the record.
  const std::vector<Case> cases = {
      {"name", "caf\xC3\xA9", std::nullopt},
      {"name", "caf\xE9", "name"},
      {"k\xFF", "v", "k\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    for (const bool refusing : {false, true}) {
      std::string out;
      Refusal refusal;
      // A null pointer makes the writer a replacing one, and the Refusal then stays empty.
      Writer w(out, refusing ? &refusal : nullptr);
      w.begin_object();
      w.key("outer");
      w.begin_object();
      w.key(c.key);
      w.string(c.value);
      w.end_object();
      w.key("later");
      w.string("\xFF");
      w.end_object();
      EXPECT_EQ(refusal.refused, refusing ? c.refused.value_or("later") : std::optional<std::string>()) << c.key;
      // Holds for both kinds of writer, since a refusing one also puts U+FFFD in place of what it
      // refuses.
      EXPECT_TRUE(valid_utf8(out)) << out;
    }
  }
  EXPECT_EQ(write_exact([](Writer& w) { w.string("ok"); }), "\"ok\"");
  // A text that would need a replacement makes write_exact fail with a message naming the field,
  // instead of returning altered output.
  EXPECT_EQ(write_exact([](Writer& w) {
              w.begin_object();
              w.key("installLocation");
              w.string("/Apps/caf\xE9");
              w.end_object();
            }),
            std::unexpected("field `installLocation` contains invalid UTF-8 characters"));
}

TEST(JsonUtf8, ValidatesCharactersAtEveryOffsetOfALongText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\x7F", true},  {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false},
      {"\xFF", false}, {"\xC3", false},    {"\xE2\x82", false},    {"\xC0\x80", false},        {"\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= kMaxRunBefore; ++before) {
      for (const std::size_t after : kRunsAfter) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        EXPECT_EQ(valid_utf8(text), c.valid) << c.bytes << " after " << before;
        // Each invalid piece is wrong from its first byte, so the valid prefix ends right after
        // the plain run, even where a correct lead byte such as C3 or E2 comes first.
        EXPECT_EQ(valid_utf8_prefix(text), c.valid ? text.size() : before) << c.bytes << " after " << before;
      }
    }
  }
}

// The two widths change to exponents at different sizes. 1e13 is written with an exponent as a
// float but in full as a double, which changes over at 1e16; 1e-6 is written in full as a float
// and with an exponent as a double. Zero keeps its sign, and NaN and the infinities become null,
// as JSON has no numbers for them.
TEST(JsonWriter, WritesShortestFloats) {
  struct Case {
    double value;
    std::string float32;
    std::string float64;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {2, "2.0", "2.0"},
      {1500, "1500.0", "1500.0"},
      {12.34, "12.34", "12.34"},
      {0.001234, "0.001234", "0.001234"},
      {0.1, "0.1", "0.1"},
      {1.5, "1.5", "1.5"},
      {-2.5, "-2.5", "-2.5"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e-6, "0.000001", "1e-6"},
      {0.00001, "0.00001", "0.00001"},
      {1e20, "1e20", "1e20"},
      {1e12, "1000000000000.0", "1000000000000.0"},
      {1e13, "1e13", "10000000000000.0"},
      {1e15, "1e15", "1000000000000000.0"},
      {1e16, "1e16", "1e16"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {nan, "null", "null"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
      {3.4028234663852886e38, "3.4028235e38", "3.4028234663852886e38"},
  };
  for (const auto& c : cases) {
    std::string f32, f64;
    append_float32(f32, static_cast<float>(c.value));
    // Narrowing comes first, so the digits are the shortest that identify the float: the largest
    // float gives 3.4028235e38 here, but 3.4028234663852886e38 as a double.
    append_float64(f64, c.value);
    EXPECT_EQ(f32, c.float32) << c.value;
    EXPECT_EQ(f64, c.float64) << c.value;
  }
}

// The caller never writes a comma or colon. The cases of interest are the first member, which gets
// no comma, a value right after an empty object or array, which does, and a key that follows a
// closed array.
TEST(JsonWriter, PlacesSeparators) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  // Written as a string, so the number comes out in quotation marks, unlike integer below.
  w.integer_string(-7);
  w.key("b");
  w.begin_array();
  w.integer(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("c");
  w.boolean(false);
  w.key("d");
  w.float32(2.0F);
  w.key("e");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":"-7","b":[1,{},[],null],"c":false,"d":2.0,"e":"x"})");
}

}  // namespace
}  // namespace vk::json
