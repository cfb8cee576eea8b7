// The log pipeline's parts on their own: the metadata store, the entry and console formats, the
// environment, the batch upload and the upload's handling of the event-log file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "service/logger/batch_stream.h"
#include "service/logger/formatter/inline_event_formatter.h"
#include "service/logger/formatter/json_event_formatter.h"
#include "service/logger/layers/event_layer.h"
#include "service/logger/logger_service.h"
#include "service/logger/metadata.h"
#include "shell/paths.h"
#include "protocol-client/json_codec.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::app::service::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

// An event as the dispatcher hands it to layers.
struct EventBuilder {
  // The defaults let a test spell out just the parts it checks. `message` may stay empty while a
  // case passes its text as a field named `message` instead; the entry format treats both as the
  // message piece.
  tracing::Level level = tracing::Level::info;
  std::string target = "app_lib::command::logger";
  std::string message;
  std::vector<tracing::Field> fields;

  // The event carries the epoch as its time. The entries expected below show the time of the
  // formatter's injected `now`, so an entry's timestamp does not come from the event.
  tracing::Event event() const {
    return tracing::Event{level,
                          target,
                          message,
                          fields,
                          {},
                          std::source_location::current(),
                          std::this_thread::get_id(),
                          std::chrono::system_clock::time_point{}};
  }
};

// The store is reached through free functions and so is shared by the whole process. Clearing it
// before a test keeps out what earlier tests stored, and clearing it afterwards keeps this test's
// values away from later ones.
class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_metadata(); }
  void TearDown() override { clear_metadata(); }
};

// ---- metadata store ------------------------------------------------------------------------

TEST_F(MetadataTest, KeysParseExactly) {
  EXPECT_EQ(metadata_key_from_str("os_type"), MetadataKey::os_type);
  EXPECT_EQ(metadata_key_from_str("city_long"), MetadataKey::city_long);
  // Parsing neither folds letter case nor trims nor swaps a hyphen for an underscore, and the
  // empty text is no key.
  for (const char* bad : {"OS_TYPE", " os_type", "os-type", "Exam_Id", ""})
    EXPECT_EQ(metadata_key_from_str(bad), std::nullopt) << bad;
  // The loop relies on the keys being numbered from 0 to kMetadataKeyCount - 1 without gaps. The
  // round trip also catches two keys that share a name, since the name could lead back to just one
  // of them.
  for (std::size_t i = 0; i < kMetadataKeyCount; ++i) {
    const auto key = static_cast<MetadataKey>(i);
    EXPECT_EQ(metadata_key_from_str(metadata_key_name(key)), key);
  }
}

// The store keeps the text as it was given, and the number is parsed when it is read. A text that
// is not wholly a number therefore shows up as an empty result at the read, not as a refusal by
// `set_metadata`.
TEST_F(MetadataTest, IntegersReadOnlyPlainDecimalsWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // One leading sign is accepted, with digits and nothing else after it. The bounds are exact:
  // 9223372036854775807 is read, while one more gives no value instead of wrapping round or
  // stopping at the largest number.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},
      {" 42", {}},
      {"42 ", {}},
      {"", {}},
      {"4.2", {}},
      {"1e3", {}},
      {"1_000", {}},
      {"+-4", {}},
      {"-+4", {}},
      {"+", {}},
      {"-", {}},
      {"0x10", {}},
  };
  // The cases share one key, so each text replaces the one before. A refused text must give
  // nullopt and not the last number that could be read.
  for (const auto& c : cases) {
    set_metadata(MetadataKey::exam_id, c.text);
    EXPECT_EQ(get_metadata_int(MetadataKey::exam_id), c.value) << '"' << c.text << '"';
  }
}

// Floats go by looser rules than integers: exponents are read and a value out of range is not
// refused.
TEST_F(MetadataTest, FloatsReadDecimalsAndTheThreeWords) {
  set_metadata(MetadataKey::city_lat, "59.33");
  EXPECT_FLOAT_EQ(*get_metadata_float(MetadataKey::city_lat), 59.33f);
  set_metadata(MetadataKey::city_lat, "-1.5e2");
  EXPECT_FLOAT_EQ(*get_metadata_float(MetadataKey::city_lat), -150.0f);
  // 1e39 is above the largest float, about 3.4e38, and is read as infinity, where an integer out
  // of range gives no value.
  set_metadata(MetadataKey::city_lat, "1e39");
  EXPECT_TRUE(std::isinf(*get_metadata_float(MetadataKey::city_lat)));
  // The words are accepted in the letter cases shown and with a sign. The store hands out such
  // values as they are; it is the entry format that later writes its default for them.
  for (const char* word : {"nan", "NaN", "inf", "-Infinity"}) {
    set_metadata(MetadataKey::city_lat, word);
    EXPECT_TRUE(get_metadata_float(MetadataKey::city_lat).has_value()) << word;
  }
  // The whole text has to be a number: a second point, a leading space, a decimal comma or an
  // exponent with no digits before it gives no value.
  for (const char* bad : {"", "abc", "1.2.3", " 1", "1,5", "e5"}) {
    set_metadata(MetadataKey::city_lat, bad);
    EXPECT_EQ(get_metadata_float(MetadataKey::city_lat), std::nullopt) << '"' << bad << '"';
  }
}

// `insert_metadata` takes the key as text and can refuse it, whereas `set_metadata` takes a
// MetadataKey and has no such failure to report.
TEST_F(MetadataTest, InsertReplacesRefusesUnknownKeysAndClearEmptiesAll) {
  ASSERT_TRUE(insert_metadata("exam_id", "1"));
  ASSERT_TRUE(insert_metadata("exam_id", "2"));
  EXPECT_EQ(get_metadata_text(MetadataKey::exam_id), "2");
  // A refused key changes nothing: "3" is dropped and the value stored under the correctly spelled
  // key is still "2".
  EXPECT_EQ(insert_metadata("Exam_Id", "3"), std::unexpected(std::string("invalid metadata key")));
  EXPECT_EQ(get_metadata_text(MetadataKey::exam_id), "2");
  // An empty text is a stored value, distinct from an absent key: it reads back as "" although it
  // holds no number.
  ASSERT_TRUE(insert_metadata("user_email", ""));
  EXPECT_EQ(get_metadata_text(MetadataKey::user_email), "");
  EXPECT_EQ(get_metadata_int(MetadataKey::user_email), std::nullopt);
  set_metadata(MetadataKey::qz_version, "1.2.3");
  clear_metadata();
  EXPECT_TRUE(metadata_snapshot().empty());
}

// 0.0001 is the telling case: the exponent form 1e-04 is one character shorter, so a plain
// shortest conversion would choose it. Whole ratios lose their point, so 2.0 is stored as "2" and
// the entry format turns it back into 2.0.
TEST(PixelRatioText, IsTheShortestTextWithoutExponent) {
  EXPECT_EQ(pixel_ratio_text(2.0), "2");
  EXPECT_EQ(pixel_ratio_text(1.5), "1.5");
  EXPECT_EQ(pixel_ratio_text(1.25), "1.25");
  EXPECT_EQ(pixel_ratio_text(0.0001), "0.0001");
}

// ---- the event-log entry -------------------------------------------------------------------

class EntryTest : public MetadataTest {
 protected:
  // Formats one event with a fixed session id and a fixed clock, so that the whole line can be
  // predicted. The line is returned right after `format`, which works because the formatter calls
  // the sink before it returns; if the sink were not called, the result would be empty.
  std::string line_for(const EventBuilder& builder) {
    // 1740820527 seconds after the epoch is 2025-03-01T09:15:27 UTC, and the remaining 123456
    // microseconds become the six digits of the fraction.
    JsonEventFormatter formatter(
        {.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
         .now = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1740820527123456)); }});
    std::string line;
    formatter.format(builder.event(), [&](std::string formatted) { line = std::move(formatted); });
    return line;
  }
};

// Comparing the full line pins the order of the keys and the kind of each value: ids and sizes are
// numbers in quotation marks, while `exitCode`, `event` and `clientType` are bare numbers. The
// line feed at the end belongs to the entry, since the upload later splits the file there.
TEST_F(EntryTest, TheWorkedExampleByteForByte) {
  for (auto [key, value] : {std::pair{"exam_id", "1234"},
                            {"student_id", "5678"},
                            {"os_type", "macos"},
                            {"os_version", "14.5"},
                            {"qz_version", "1.2.3"},
                            {"resolution_width", "2880"},
                            {"resolution_height", "1800"},
                            {"pixel_ratio", "2"},
                            {"color_depth", "24"},
                            {"monitor_count", "1"}})
    ASSERT_TRUE(insert_metadata(key, value));
  // `message` is given first but comes out second, because the pieces are ordered by field name.
  // `client_event` is used twice: its text stays in the message, and its name is also mapped to
  // the code 20211 in `event`.
  const EventBuilder send_info{
      .fields = {tracing::field("message", "Exam started"), tracing::debug_field("client_event", "ExamStartedOnline")}};
  EXPECT_EQ(
      line_for(send_info),
      R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","examId":"1234","studentId":"5678","exitCode":0,)"
      R"("event":20211,"message":"client_event=\"ExamStartedOnline\" message=\"Exam started\"",)"
      R"("timestamp":"2025-03-01T09:15:27.123456+00:00","osVersion":"14.5","clientVersion":"1.2.3",)"
      R"("displaySettings":{"resolutionWidth":"2880","resolutionHeight":"1800","pixelRatio":2.0,"colorDepth":"24","count":"1"},)"
      R"("touchEnabled":false,"managedEnvironment":false,"clientType":2,"userAgent":"vornekal-macos-1.2.3",)"
      R"("location":{"country":"","region":"","city":"","cityLat":0.0,"cityLong":0.0},"index":"0"})"
      "\n");
}

// Keys are written even when nothing is known, so a reader finds the same shape in each entry.
// Missing numbers become 0 and missing texts become empty, and the user agent keeps both of its
// hyphens around the two empty parts.
TEST_F(EntryTest, AnEmptyStoreGivesEveryKeyItsDefault) {
  EXPECT_EQ(
      line_for({.message = "hello"}),
      R"({"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","examId":"0","studentId":"0","exitCode":0,"event":0,)"
      R"("message":"message=\"hello\"","timestamp":"2025-03-01T09:15:27.123456+00:00","osVersion":"","clientVersion":"",)"
      R"("displaySettings":{"resolutionWidth":"0","resolutionHeight":"0","pixelRatio":0.0,"colorDepth":"0","count":"0"},)"
      R"("touchEnabled":false,"managedEnvironment":false,"clientType":0,"userAgent":"vornekal--",)"
      R"("location":{"country":"","region":"","city":"","cityLat":0.0,"cityLong":0.0},"index":"0"})"
      "\n");
}

// Each case looks for one piece of the line, so that a rule can be checked without repeating the
// rest of the entry.
TEST_F(EntryTest, FieldsAndMetadataMapToTheirCodes) {
  struct Case {
    const char* name;
    EventBuilder event;
    std::vector<std::pair<const char*, const char*>> metadata;
    std::string expected_piece;
  };
  const Case cases[] = {
      {"the panic hook's fields",
       {.message = "Panicked: boom",
        .fields = {tracing::field("exit_code", "crash"), tracing::field("payload", "boom")}},
       {},
       R"("exitCode":2,"event":0,"message":"exit_code=\"crash\" message=\"Panicked: boom\" payload=\"boom\"")"},
      {"exit code clean", {.fields = {tracing::field("exit_code", "clean")}}, {}, R"("exitCode":1)"},
      {"an exit code recorded as a debug text",
       {.fields = {tracing::debug_field("exit_code", tracing::quoted("crash"))}},
       {},
       R"("exitCode":0)"},
      {"an unknown client event", {.fields = {tracing::debug_field("client_event", "Nonsense")}}, {}, R"("event":0)"},
      {"a warning event",
       {.fields = {tracing::debug_field("client_event", "LockdownWarning")}},
       {},
       R"("event":30001)"},
      {"error before message",
       {.message = "failed", .fields = {tracing::field("error", "boom")}},
       {},
       R"("message":"error=\"boom\" message=\"failed\"")"},
      {"a text that begins and ends with a quote or backslash comes out intact",
       {.fields = {tracing::field("message", "\"\\say \"hi\" now\\\"")}},
       {},
       R"("message":"message=\"\"\\say \"hi\" now\\\"\"")"},
      {"the debug form of a text loses only its enclosing quotes",
       {.fields = {tracing::debug_field("payload", tracing::quoted("\"x\\"))}},
       {},
       R"("message":"payload=\"\\\"x\\\\\"")"},
      {"macOS in another letter case",
       {.message = "x"},
       {{"os_type", "macOS"}},
       R"("clientType":0,"userAgent":"vornekal-macOS-")"},
      {"windows", {.message = "x"}, {{"os_type", "windows"}}, R"("clientType":1)"},
      {"android", {.message = "x"}, {{"os_type", "android"}}, R"("clientType":3)"},
      {"ios", {.message = "x"}, {{"os_type", "ios"}}, R"("clientType":4)"},
      {"a pixel ratio of nan is written as the default",
       {.message = "x"},
       {{"pixel_ratio", "nan"}},
       R"("pixelRatio":0.0)"},
      {"an infinite latitude is written as the default", {.message = "x"}, {{"city_lat", "inf"}}, R"("cityLat":0.0)"},
      {"an id beyond the range", {.message = "x"}, {{"exam_id", "9223372036854775808"}}, R"("examId":"0")"},
      {"a signed id", {.message = "x"}, {{"exam_id", "+42"}}, R"("examId":"42")"},
  };
  // Without the clearing, a case would inherit keys such as `os_type` from the case before and see
  // another client type or user agent.
  for (const auto& c : cases) {
    clear_metadata();
    for (auto [key, value] : c.metadata) ASSERT_TRUE(insert_metadata(key, value));
    EXPECT_THAT(line_for(c.event), HasSubstr(c.expected_piece)) << c.name;
  }
  // These two keys may be in the store but must not reach the entry. The console format differs
  // here: its prefix does show `user_email`.
  ASSERT_TRUE(insert_metadata("user_email", "student@example.com"));
  ASSERT_TRUE(insert_metadata("os_arch", "arm64"));
  const auto line = line_for({.message = "x"});
  EXPECT_THAT(line, ::testing::Not(HasSubstr("student@example.com")));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("arm64")));
}

// A line that cannot be parsed back is refused by the upload, so its entry would be lost. The
// input therefore combines what is hardest to carry: numbers that are not finite, quotation marks,
// a line feed and bytes that are not UTF-8.
TEST_F(EntryTest, EveryLineReadsBackAsAnEntry) {
  ASSERT_TRUE(insert_metadata("pixel_ratio", "nan"));
  ASSERT_TRUE(insert_metadata("city_long", "-inf"));
  ASSERT_TRUE(insert_metadata("city", "Z\xfcrich"));
  // Bytes that are not UTF-8, in the message, a text field and a debug text, arrive as U+FFFD.
  const auto line = line_for(
      {.message = "a \"quoted\"\nline \xff\xfe",
       .fields = {tracing::field("path", "/caf\xe9.qze"), tracing::debug_field("cause", "cut \xf0\x9f\x98")}});
  // Parsing undoes the JSON escapes, so the checks below compare the message as a backend would
  // see it, with bare quotation marks and a real line feed.
  protocol::ClientLogEntry entry;
  ASSERT_TRUE(protocol::from_json(line, entry)) << line;
  EXPECT_EQ(entry.display_settings().pixel_ratio(), 0.0f);
  // The number of replacement marks follows from the bytes. Neither \xff nor \xfe can begin a
  // character, so they give two marks; \xf0\x9f\x98 is the start of one four-byte character that
  // was cut short and gives a single mark.
  EXPECT_EQ(entry.message(),
            "cause=\"cut \xEF\xBF\xBD\" message=\"a \"quoted\"\nline \xEF\xBF\xBD\xEF\xBF\xBD\" "
            "path=\"/caf\xEF\xBF\xBD.qze\"");
  EXPECT_EQ(entry.location().city(), "Z\xEF\xBF\xBDrich");
}

// A message over the clip is cut at a character with its whole length after it, so that one line
// stays well under what a backend takes; a message up to the clip, such as a long answer in the
// page's "Answer changed to" line, is written as it is.
TEST_F(EntryTest, AMessageOverTheClipIsCutAndOneUpToItIsWhole) {
  // The piece is 10 bytes long, so a text of `room` bytes makes a message of exactly
  // kMaxMessageBytes. With one byte more, the 9 bytes up to the opening quotation mark and room +
  // 1 bytes of text fill the clip, and the closing mark falls off.
  const std::string kPiece = "message=\"\"";  // what the message field adds around its text
  // A clipped message keeps the first kMaxMessageBytes bytes: the piece's opening and room + 1 of
  // the text, its closing quotation mark cut off.
  const std::size_t room = kMaxMessageBytes - kPiece.size();
  // 20,000 characters of three bytes: a long answer in Chinese, as the answer view logs it.
  std::string chinese;
  // This makes 60,000 bytes, and the case expects them whole, so the clip may not be lowered to
  // that size without cutting real answers.
  for (int i = 0; i < 20'000; ++i) chinese += "\xE4\xB8\xAD";
  const std::string answer = "TextualQuestion: 7. Answer changed to: <p>" + chinese + "</p>.";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // the entry's message
  };
  // The number in the note is the full length before the cut, with the piece's 10 bytes counted
  // in. In the last case the message has kMaxMessageBytes + 2 bytes and its last character starts
  // 2 bytes before the clip; three bytes do not fit there, so the cut moves back and drops the
  // whole character.
  const Case cases[] = {
      {"an answer", answer, "message=\"" + answer + "\""},
      {"exactly the clip", std::string(room, 'x'), "message=\"" + std::string(room, 'x') + "\""},
      {"one byte over", std::string(room + 1, 'x'),
       "message=\"" + std::string(room + 1, 'x') + fmt::format("… ({} bytes)", kMaxMessageBytes + 1)},
      {"five mebibytes", std::string(5 << 20, 'x'),
       "message=\"" + std::string(room + 1, 'x') + fmt::format("… ({} bytes)", (5 << 20) + kPiece.size())},
      {"a character across the cut", std::string(room - 1, 'x') + "\xE4\xB8\xAD",
       "message=\"" + std::string(room - 1, 'x') + fmt::format("… ({} bytes)", kMaxMessageBytes + 2)},
  };
  for (const Case& c : cases) {
    protocol::ClientLogEntry entry;
    // The text is passed as a field and read back from the parsed entry, so the clip is measured
    // on the message itself and not on its escaped form, which is longer.
    const std::string line = line_for({.fields = {tracing::field("message", c.text)}});
    ASSERT_TRUE(protocol::from_json(line, entry)) << c.name;
    EXPECT_EQ(entry.message(), c.message) << c.name;
  }
}

// The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 123 milliseconds give
// .123, and a whole second has no fraction at all. UTC is written as +00:00 and not as Z.
TEST(TimestampText, UsesThreeSixOrNineDigitsAndAnExplicitOffset) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    const char* text;
  };
  const Case cases[] = {
      {std::chrono::seconds(1740820527), "2025-03-01T09:15:27+00:00"},
      {std::chrono::milliseconds(1740820527123), "2025-03-01T09:15:27.123+00:00"},
      {std::chrono::microseconds(1740820527123456), "2025-03-01T09:15:27.123456+00:00"},
      {std::chrono::nanoseconds(1740820527123456789), "2025-03-01T09:15:27.123456789+00:00"},
  };
  for (const auto& c : cases) {
    // The entry is built without an event or metadata, since just the time matters here. The cast
    // to the clock's own unit means the nine-digit case needs a system clock that counts
    // nanoseconds; a coarser one would drop the final 789.
    const auto entry = get_client_log_entry(
        {}, "",
        {"s", std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(c.since_epoch))});
    std::string line;
    append_entry_line(line, entry);
    EXPECT_THAT(line, HasSubstr(std::string(R"("timestamp":")") + c.text + '"'));
  }
}

// ---- console -------------------------------------------------------------------------------

TEST_F(MetadataTest, ConsoleLinesCarryTheMetadataAndColoursOnlyWhenAllowed) {
  // The console prints the stored metadata as a prefix in front of each event, including the
  // address that the event-log entry leaves out.
  ASSERT_TRUE(insert_metadata("user_email", "student@example.com"));
  const EventBuilder event{
      .level = tracing::Level::warn, .message = "disk gone", .fields = {tracing::field("disk", 2)}};
  // The order is the level, the target, the message, the fields as name and value, and then the
  // source position on a line of its own. The blank line at the end separates one event from the
  // next.
  const auto plain = InlineEventFormatter(false).format(event.event());
  EXPECT_TRUE(plain.starts_with("[user_email=student@example.com] ")) << plain;
  EXPECT_THAT(plain, HasSubstr(" WARN app_lib::command::logger: disk gone, disk: 2\n    at "));
  EXPECT_TRUE(plain.ends_with("\n\n"));
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The console replaces bytes that are not UTF-8 in the same way as the entry format, one mark
  // for each of the stray bytes here.
  const EventBuilder bad{.message = "caf\xe9", .fields = {tracing::field("path", "\xff\xfe")}};
  EXPECT_THAT(InlineEventFormatter(false).format(bad.event()),
              HasSubstr("caf\xEF\xBF\xBD, path: \xEF\xBF\xBD\xEF\xBF\xBD\n"));
  // \x1b[33m is the terminal code for yellow, used here for the WARN level.
  EXPECT_NE(InlineEventFormatter(true).format(event.event()).find("\x1b[33m"), std::string::npos);

  // By the NO_COLOR convention the variable counts when it is set to something: absent and empty
  // both leave the colours on.
  EXPECT_FALSE(no_color_requested(nullptr));
  EXPECT_FALSE(no_color_requested(""));
  EXPECT_TRUE(no_color_requested("1"));
}

TEST(LoggerEnvironment, ReadsAppEnvLevelAndColours) {
  struct Case {
    const char* app_env;
    const char* level;
    const char* no_color;
    std::string env;
    tracing::LevelFilter filter;
    bool colours;
  };
  // The environment's name is kept as written, so "Prod" stays distinct from "prod". The level can
  // be a word in capitals or a number, with 4 standing for debug. An unknown word falls back to
  // info, but an empty level means error. A value that is not UTF-8 counts as unset, which is why
  // the last case keeps its colours although NO_COLOR is not empty.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "dev", tracing::LevelFilter::info, true},
      {"prod", "DEBUG", "1", "prod", tracing::LevelFilter::debug, false},
      {"Prod", "4", "", "Prod", tracing::LevelFilter::debug, true},
      {"dev", "verbose", nullptr, "dev", tracing::LevelFilter::info, true},
      {"dev", "", nullptr, "dev", tracing::LevelFilter::error, true},
      {"\xff", "\xff", "\xff", "dev", tracing::LevelFilter::info, true},
  };
  // A null value removes the variable, which is different from setting it to an empty text; the
  // cases for the level and for NO_COLOR depend on that difference.
  const auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  // The suite runs with APP_ENV "test" (no log output); later tests rely on it.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // The values are copied into strings because the pointer from getenv may no longer be valid once
  // setenv changes the variable. An absent variable is remembered as such, so that it is removed
  // again at the end.
  for (const char* name : {"APP_ENV", "LOG_LEVEL_FILTER", "NO_COLOR"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& c : cases) {
    set("APP_ENV", c.app_env);
    set("LOG_LEVEL_FILTER", c.level);
    set("NO_COLOR", c.no_color);
    const auto env = LoggerService::get_env_and_log_level();
    EXPECT_EQ(env.env, c.env);
    EXPECT_EQ(env.level, c.filter);
    EXPECT_EQ(env.colours, c.colours);
  }
  for (const auto& [name, value] : saved) set(name, value ? value->c_str() : nullptr);
}

// ---- the batch upload ----------------------------------------------------------------------

// Records the batches it is asked to send and answers with the planned outcomes.
struct RecordingQuery {
  // Guards `calls`, because the query runs on the runtime's threads. The tests read `calls`
  // without it once the upload they waited for has ended.
  std::mutex mutex;
  std::vector<std::vector<EventBatch>> calls;
  // A default outcome means success, so by default each batch is accepted. A test replaces this
  // function to plan failures; it may also return fewer outcomes than there are batches.
  std::function<std::vector<BatchOutcome>(const std::vector<EventBatch>&)> answer =
      [](const std::vector<EventBatch>& batches) { return std::vector<BatchOutcome>(batches.size()); };

  // The returned function refers to this object, which must therefore outlive the uploads that use
  // it. The lock is held while `answer` runs, so an `answer` must not take it again.
  BatchQuery query() {
    return [this](std::vector<EventBatch> batches) -> asio::awaitable<std::vector<BatchOutcome>> {
      std::lock_guard lock(mutex);
      // The call is recorded before it is answered, so batches that fail are seen by the tests as
      // well.
      calls.push_back(batches);
      co_return answer(batches);
    };
  }
};

// Uses the same `append_entry_line` as the log itself, so the line has the real format and ends
// with its line feed.
std::string entry_line(std::int64_t index = 0) {
  protocol::ClientLogEntry entry;
  entry.set_message("m");
  entry.set_index(index);
  std::string line;
  append_entry_line(line, entry);
  return line;
}

std::string entry_lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += entry_line();
  return text;
}

class BatchStreamTest : public ::testing::Test {
 protected:
  // The counter that numbers the entries belongs to the process, not to an upload. Starting at 0
  // makes the numbers in these tests predictable.
  void SetUp() override { INDEX() = 0; }

  // Replaces the file's content and calls `batch_stream` directly, without the move aside or the
  // lock that LoggerService::stream adds. A second call in one test therefore uploads just its own
  // content.
  std::expected<void, std::string> upload(std::string_view content) {
    write_file(file_, content);
    return runtime_.block_on(batch_stream(file_, recording_.query()));
  }
  // The sizes of the batches of each query, in order.
  std::vector<std::vector<std::size_t>> batch_sizes() const {
    // The outer list has one element for each query and the inner one a size for each batch, so
    // the expectations show both how entries were cut and how many calls carried them.
    std::vector<std::vector<std::size_t>> calls;
    for (const auto& call : recording_.calls) {
      auto& sizes = calls.emplace_back();
      for (const auto& batch : call) sizes.push_back(batch.size());
    }
    return calls;
  }

  runtime::Runtime runtime_{2};
  TempDir dir_;
  // Built from `dir_`, so it has to be declared after it.
  std::filesystem::path file_ = dir_.path() / "event-log";
  RecordingQuery recording_;
};

// Each upload makes one query that carries its batches together. 450 entries become batches of
// 200, 200 and 50 in that single call, 200 entries leave no empty batch behind, and 201 open a
// second batch for one entry.
TEST_F(BatchStreamTest, CutsTheEntriesIntoBatchesOfTwoHundred) {
  struct Case {
    std::size_t lines;
    std::vector<std::size_t> batch_sizes;
  };
  for (const Case& c : {Case{200, {200}}, Case{201, {200, 1}}, Case{450, {200, 200, 50}}}) {
    recording_.calls.clear();
    EXPECT_TRUE(upload(entry_lines(c.lines))) << c.lines;
    EXPECT_THAT(batch_sizes(), ElementsAre(c.batch_sizes)) << c.lines;
  }
}

TEST_F(BatchStreamTest, OneFailedBatchFailsTheUpload) {
  // Outcomes are matched to batches by position, so this fails the second of three. The failure is
  // not marked as final, which means that the batch is not split and sent again.
  recording_.answer = [](const std::vector<EventBatch>& batches) {
    std::vector<BatchOutcome> outcomes(batches.size());
    outcomes[1] = std::unexpected(BatchFailure{"status: Unavailable, message: \"down\""});
    return outcomes;
  };
  EXPECT_EQ(upload(entry_lines(450)), std::unexpected(std::string("Failed to send log entries successfully")));
  EXPECT_THAT(batch_sizes(), ElementsAre(ElementsAre(200, 200, 50))) << "every batch was sent in one query";
}

// An entry the backend refuses for what it holds would be refused again at every upload, and hold
// back every later line with it: its batch is sent again in halves until that entry alone is left,
// and given up with one line that names it. A batch that failed for a reason that may pass still
// fails the upload, which keeps the file for the next one.
TEST_F(BatchStreamTest, AnEntryRefusedForGoodIsDroppedWithALine) {
  // The second value of a BatchFailure marks a refusal that would be repeated. It decides between
  // the two ways: with it the batch is halved and sent again, without it the batch counts as
  // failed and the upload fails.
  const BatchFailure refused{R"(status: ResourceExhausted, message: "Received message larger than max")", true};
  const BatchFailure down{R"(status: Unavailable, message: "down")"};
  struct Case {
    bool third_down;  // the third batch fails for a reason that may pass
    bool succeeds;
    std::vector<std::string> lines;  // the upload's warnings and its summary
  };
  // Batches are counted from 1 and indexes from 0, so batch 2 holds the indexes 200 to 399 and 250
  // is one of them.
  const std::string dropped =
      R"(WARN Dropped 1 of the 200 entries of batch 2 (index 250), which the backend refused: status: ResourceExhausted, message: "Received message larger than max")";
  // One dropped entry leaves 449 of 450 sent, which is 99.8%, and the upload still succeeds. When
  // the third batch is down, its 50 entries are missing too: 399 of 450, or 88.7%. The batch with
  // the dropped entry is counted among the failed ones in both cases.
  const Case cases[] = {
      {false, true, {dropped, "DEBUG Failed batches 1", "DEBUG Sent 449/450 entries (99.8% success rate)"}},
      {true,
       false,
       {dropped, R"(WARN Failed to send batch 3: status: Unavailable, message: "down")", "DEBUG Failed batches 2",
        "DEBUG Sent 399/450 entries (88.7% success rate)", "ERROR Failed to send log entries successfully"}},
  };
  for (const Case& c : cases) {
    // The refusal goes by index, so the numbering must start at 0 again for the second case;
    // otherwise its entries would begin at 450 and none would be 250.
    INDEX() = 0;
    recording_.calls.clear();
    tracing::testing::ScopedCapture capture(tracing::LevelFilter::debug);
    // The batch that holds index 250 is refused at whatever size, so the halving goes on down to
    // that one entry: 200 to 299, then 250 to 299, 250 to 274, 250 to 262, 250 to 256, 250 to 253,
    // 250 and 251, and 250 alone. An odd size puts the extra entry in the first half, as 25 into
    // 13 and 12.
    recording_.answer = [&](const std::vector<EventBatch>& batches) {
      std::vector<BatchOutcome> outcomes(batches.size());
      for (std::size_t i = 0; i < batches.size(); ++i) {
        const auto holds = [&](std::int64_t index) {
          return std::ranges::any_of(batches[i], [&](const auto& request) { return request.entry().index() == index; });
        };
        if (holds(250)) outcomes[i] = std::unexpected(refused);
        if (c.third_down && holds(449)) outcomes[i] = std::unexpected(down);
      }
      return outcomes;
    };
    EXPECT_EQ(upload(entry_lines(450)).has_value(), c.succeeds);
    std::vector<std::string> lines;
    for (const auto& event : capture.events()) {
      const std::string line = fmt::format("{} {}", tracing::level_name(event.level), event.message);
      // Warnings and errors are all kept, but of the debug lines just the two summaries are, so
      // that other debug output does not disturb the comparison.
      if (event.level != tracing::Level::debug || line.starts_with("DEBUG Failed") || line.starts_with("DEBUG Sent"))
        lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    // The refused batch went again in halves, and each half that held the refused entry in halves
    // again: sixteen more calls.
    EXPECT_EQ(batch_sizes(),
              (std::vector<std::vector<std::size_t>>{
                  {200, 200, 50}, {100, 100}, {50, 50}, {25, 25}, {13, 12}, {7, 6}, {4, 3}, {2, 2}, {1, 1}}));
  }
}

// An entry whose request could pass the largest message a backend takes once it has its number is
// left out, with one line for the upload; the entries around it are sent.
TEST_F(BatchStreamTest, AnEntryLargerThanABackendTakesIsLeftOut) {
  // An entry line whose request, before it has a number, is `bytes` long.
  const auto line_of_request_size = [](std::size_t bytes) {
    // The bytes around the text are measured on a trial request, and the text is then shortened by
    // that many. This holds as long as the length prefixes are equally wide for both texts; the
    // check on the final size would show if they were not.
    protocol::StreamClientLogRequest request;
    request.mutable_entry()->set_message(std::string(bytes, 'x'));
    const std::size_t overhead = request.ByteSizeLong() - bytes;
    request.mutable_entry()->set_message(std::string(bytes - overhead, 'x'));
    EXPECT_EQ(request.ByteSizeLong(), bytes);
    std::string line;
    append_entry_line(line, request.entry());
    return line;
  };
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  // The number is added to an entry during the upload and makes its request longer, so kIndexBytes
  // are kept free for it. A request of this size is sent and one a single byte longer is not.
  const std::size_t largest = kMaxRequestBytes - kIndexBytes;
  // Of the five lines, the third and the fifth are too large. They stand between and after entries
  // that fit, which shows that leaving one out does not end the upload.
  ASSERT_TRUE(upload(entry_line() + line_of_request_size(largest) + line_of_request_size(largest + 1) + entry_line() +
                     line_of_request_size(kMaxRequestBytes * 2)));
  ASSERT_EQ(recording_.calls.size(), 1u);
  std::vector<std::size_t> sizes;
  for (const auto& request : recording_.calls[0][0]) sizes.push_back(request.entry().message().size());
  EXPECT_THAT(sizes, ElementsAre(1, ::testing::Gt(4'000'000u), 1));
  // Checked on the requests as they were sent, with their numbers in place: the reserve has to
  // cover the number that was added.
  for (const auto& request : recording_.calls[0][0]) EXPECT_LE(request.ByteSizeLong(), kMaxRequestBytes);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "Left out 2 log entries larger than the 4194304 bytes a backend takes");
}

TEST_F(BatchStreamTest, NoClientGivesOneFailureForAllBatches) {
  // One outcome comes back for three batches, so the upload may not assume that it has an outcome
  // for each batch it sent. The missing ones must not be taken for successes.
  recording_.answer = [](const std::vector<EventBatch>&) {
    return std::vector<BatchOutcome>{
        std::unexpected(BatchFailure{"status: Unavailable, message: \"no client available\""})};
  };
  EXPECT_EQ(upload(entry_lines(450)), std::unexpected(std::string("Failed to send log entries successfully")));
  EXPECT_THAT(batch_sizes(), ElementsAre(ElementsAre(200, 200, 50)));
}

TEST_F(BatchStreamTest, RefusedLinesAreLeftOutAndTakeNoNumber) {
  // Refused here are empty lines, text that is not JSON, an unknown key, a key given twice, a line
  // cut short and a second value after the first. Four lines remain, the last of them without a
  // line feed.
  const std::string text = entry_line() + "\r\n" +  // "\r\n" ends a line like "\n"
                           "\n" + "not json\n" + R"({"message":"m","extra":1})" + "\n" +
                           R"({"message":"a","message":"b"})" + "\n" + entry_line().substr(0, 10) + "\n" +
                           R"({"index":"7"} {})" + "\n" + R"({"index":"7"})" + "\n" +
                           R"({"index":"9223372036854775807"})" + "\n" + entry_line(0);  // no final line feed
  ASSERT_TRUE(upload(text));
  ASSERT_EQ(recording_.calls.size(), 1u);
  std::vector<std::int64_t> indexes;
  for (const auto& request : recording_.calls[0][0]) indexes.push_back(request.entry().index());
  // The number sent is the entry's own index plus the counter: 0 + 0, then 7 + 1 = 8, then the
  // largest number + 2, which stays at the largest instead of overflowing, and 0 + 3. The refused
  // lines in between did not move the counter.
  EXPECT_THAT(indexes, ElementsAre(0, 8, INT64_MAX, 3));
  EXPECT_EQ(INDEX().load(), 4);

  ASSERT_TRUE(upload(entry_lines(2)));
  EXPECT_EQ(recording_.calls[1][0][0].entry().index(), 4) << "the counter goes on across uploads";
}

// A crash can leave a block of NUL bytes in place of the lines it was writing, with no line feed
// after it: the next run's first line, written right after the block, is sent all the same.
TEST_F(BatchStreamTest, ALineAfterABlockOfNulBytesIsKept) {
  const std::string block(8192, '\0');
  // The 20 bytes of a cut line are ended by the second block. They are refused as a line of their
  // own and do not spoil the entry that follows, so three entries are sent.
  ASSERT_TRUE(upload(entry_line() + block + entry_line() + entry_line().substr(0, 20) + block + entry_line()));
  ASSERT_EQ(recording_.calls.size(), 1u);
  EXPECT_THAT(batch_sizes(), ElementsAre(ElementsAre(3)));
}

TEST_F(BatchStreamTest, EmptyAndMissingFiles) {
  // With no entry left there is nothing to send: the upload succeeds without a query, and the
  // counter does not move.
  EXPECT_TRUE(upload("\n  \nnot json\n"));
  EXPECT_TRUE(recording_.calls.empty());
  EXPECT_EQ(INDEX().load(), 0);

  // A missing file, unlike one without entries, is an error. It carries the system's own text and
  // comes before the backend is asked.
  auto missing = runtime_.block_on(batch_stream(dir_.path() / "missing", recording_.query()));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(recording_.calls.empty());

  EXPECT_TRUE(upload("\xff\xfe\n"))
      << "a file of lines that are not UTF-8 holds no entry, like any other refused lines";
  EXPECT_TRUE(recording_.calls.empty());
}

TEST(LogLines, SplitAtLineFeedsAndBlocksOfNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  // A run of NUL bytes ends a line as a line feed does, however long it is, and a run at the start
  // gives no empty line. A line feed after a run ends one more line, an empty one. A lone carriage
  // return stays in the text, and a final line feed opens no further line. The texts are string
  // literals with the s suffix because a plain literal would end at its first NUL byte.
  const Case cases[] = {
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"a\n", {"a"}},
      {"a\rb\n\n", {"a\rb", ""}},
      {"", {}},
      // What a crash can leave: NUL bytes where a write did not reach the disk, with or without a
      // line feed after them; the line after the block is a line of its own.
      {"a\n"s + std::string(4096, '\0') + "b\n", {"a", "b"}},
      {"a\n"s + std::string(3, '\0') + "\nb", {"a", "", "b"}},
      {"cut"s + std::string(3, '\0') + "b\r\n", {"cut", "b"}},
      {"a\n\0"s, {"a"}},
      {"\0a\0\0b"s, {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_THAT(split_log_lines(c.text), ::testing::ElementsAreArray(c.lines)) << c.text;
}

// The result has two decimals and the largest unit that gives at least 1: 1250 ms is 1.25 s, while
// 999 ns is not yet a microsecond and stays in nanoseconds.
TEST(ElapsedText, UsesTheLargestUnitOfAtLeastOne) {
  EXPECT_EQ(format_elapsed(std::chrono::milliseconds(1250)), "1.25s");
  EXPECT_EQ(format_elapsed(std::chrono::microseconds(1500)), "1.50ms");
  EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(2500)), "2.50µs");
  EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(999)), "999.00ns");
}

// ---- the upload of the event-log file ------------------------------------------------------

// Holds the writer's thread before each write while it is on, as a hung disk would.
class Stall {
 public:
  // Runs on the writer's thread. `holding_` takes the value of `on_`, so a write that passes
  // freely does not report itself as held, and a held one first wakes whoever is in
  // `wait_until_holding`.
  void pass() {
    std::unique_lock lock(mutex_);
    holding_ = on_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !on_; });
    holding_ = false;
  }
  // Turning the stall on holds the next write to reach `pass`, not one that is already beyond it.
  // That is why the tests wait until the thread is held before they go on; turning it off wakes
  // that thread.
  void set(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
    changed_.notify_all();
  }
  // Until the writer's thread is held; false after a generous limit.
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool on_ = false;
  bool holding_ = false;
};

// Until `done()` holds; false after a generous limit.
bool wait_until(const std::function<bool()>& done) {
  // This limit runs on the real clock, apart from the tests' ManualClock, so a condition that does
  // not come true ends the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls because some conditions, such as the content of a file, have nothing that could signal a
  // change.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class UploadTest : public ::testing::Test {
 protected:
  // Builds the log's path from end to end: a line goes to the non-blocking writer, its thread
  // passes the stall and then appends to the file. Registering the writer together with the file
  // lets an upload ask that thread to move the file aside, in order with the lines.
  void SetUp() override {
    INDEX() = 0;
    set_app_log_dir(dir_.path());
    auto file = EventLogFile::open(dir_.path() / kEventLogName);
    ASSERT_TRUE(file);
    file_ = *file;
    auto [writer, guard] = tracing::NonBlockingWriter::create(
        [file = file_, stall = stall_](std::string_view lines) {
          // The stall comes before the append, so a held line has not reached the file yet.
          stall->pass();
          return file->append(lines);
        },
        1000);
    writer_.emplace(writer);
    guard_.emplace(std::move(guard));
    register_event_log(writer, file_);
  }
  // The stall has to end first, because releasing the guard waits for the writer's thread and that
  // thread may still be held. The registration is dropped before the guard, so that the next test
  // does not find a writer that has stopped.
  void TearDown() override {
    stall_->set(false);
    forget_event_log();
    guard_.reset();
    set_app_log_dir(std::nullopt);
  }

  // Returns once the line is handed to the writer; it may reach the file later. A test that needs
  // it there has to wait, or rely on an upload's move, which is queued behind it.
  void log_line(const std::string& message = "m") {
    protocol::ClientLogEntry entry;
    entry.set_message(message);
    std::string line;
    append_entry_line(line, entry);
    writer_->write(line);
  }
  std::size_t sent_entries() const {
    std::size_t count = 0;
    for (const auto& call : recording_.calls)
      for (const auto& batch : call) count += batch.size();
    return count;
  }
  // How often each entry's message reached the backend.
  std::map<std::string, int> arrivals() const {
    // Counts by message, so a line that was lost is missing and one that was sent twice shows a 2.
    // This needs a different message for each line.
    std::map<std::string, int> seen;
    for (const auto& call : recording_.calls)
      for (const auto& batch : call)
        for (const auto& request : batch) ++seen[request.entry().message()];
    return seen;
  }
  // Time on the manual clock moves just when a test advances it, so an upload run through here
  // cannot give up on the writer by itself.
  std::expected<void, std::string> upload(runtime::Clock& clock) {
    return runtime_.block_on(LoggerService::stream(recording_.query(), clock));
  }

  runtime::Runtime runtime_{2};
  TempDir dir_;
  // Shared with the writer's sink, which runs on another thread and keeps its own hold on it.
  std::shared_ptr<Stall> stall_ = std::make_shared<Stall>();
  std::shared_ptr<EventLogFile> file_;
  std::optional<tracing::NonBlockingWriter> writer_;
  std::optional<tracing::WriterGuard> guard_;
  RecordingQuery recording_;
  runtime::ManualClock clock_;
};

std::map<std::string, int> once_each(std::initializer_list<std::string> messages) {
  std::map<std::string, int> seen;
  for (const auto& message : messages) seen[message] = 1;
  return seen;
}

TEST_F(UploadTest, AStalledWriterLosesNoLineToUploadsThatGaveUpWaiting) {
  for (const auto* message : {"A0", "A1", "A2"}) log_line(message);
  // One written line is enough. The others may still be in the queue when the stall begins, and
  // the test holds either way.
  ASSERT_TRUE(wait_until([&] { return read_file(dir_.path() / kEventLogName).size() > 0; })) << "waited for A0";
  stall_->set(true);
  for (const auto* message : {"B0", "B1"}) log_line(message);
  ASSERT_TRUE(stall_->wait_until_holding()) << "waited for the writer to stall";

  // The first upload gives up after its 30 s wait for the writer; its move stays queued.
  auto first = runtime_.spawn(LoggerService::stream(recording_.query(), clock_));
  // The sleeper shows that the upload has begun its timed wait. Advancing the clock sooner would
  // not end a wait that starts later.
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; })) << "waited for the upload to wait for the writer";
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(runtime_.block_on(first.join()).value(), std::unexpected(std::string("Failed to batch stream logs")));

  // These lines are queued behind the move that the first upload left there, so that move takes
  // the A and B lines aside and the C lines go into the file that follows.
  for (const auto* message : {"C0", "C1"}) log_line(message);
  auto second = runtime_.spawn(LoggerService::stream(recording_.query(), clock_));
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; })) << "waited for the second upload to wait";
  stall_->set(false);
  EXPECT_TRUE(runtime_.block_on(second.join()).value());
  // The C lines may still be in the current log after the second upload, so one more collects what
  // is left. The comparison then proves both that no line was lost and that none was sent twice.
  EXPECT_TRUE(upload(clock_));
  EXPECT_EQ(arrivals(), once_each({"A0", "A1", "A2", "B0", "B1", "C0", "C1"}));
}

TEST_F(UploadTest, AMoveMadeAfterItsUploadGaveUpGoesWithTheNextUploadAndSoDoLaterLines) {
  stall_->set(true);
  for (const auto* message : {"A0", "A1"}) log_line(message);
  ASSERT_TRUE(stall_->wait_until_holding()) << "waited for the writer to stall";
  auto first = runtime_.spawn(LoggerService::stream(recording_.query(), clock_));
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; })) << "waited for the upload to wait for the writer";
  clock_.advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime_.block_on(first.join()).value());

  stall_->set(false);
  // Nobody is waiting for this move any more; the writer still makes it, and the file it leaves
  // aside looks like the leftover of a failed upload.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / kSendingLogName); }))
      << "waited for the writer to make the queued move";
  log_line("B0");
  // A single upload sends both files: first the one left aside, then the current log with B0.
  EXPECT_TRUE(upload(clock_));
  EXPECT_EQ(arrivals(), once_each({"A0", "A1", "B0"}));
}

TEST_F(UploadTest, AnUploadAfterTheGuardsWereDroppedWaitsForTheLinesStillBeingWritten) {
  stall_->set(true);
  log_line("L0");
  ASSERT_TRUE(stall_->wait_until_holding()) << "waited for the writer to stall";
  log_line("L1");
  // The limit of one millisecond passes while the thread is held, so the release reports failure
  // and L0 and L1 are still to be written.
  EXPECT_FALSE(guard_->release(std::chrono::milliseconds(1))) << "the stalled writer is still writing";

  auto uploading = runtime_.spawn(LoggerService::stream(recording_.query(), clock_));
  // The second condition ends the wait quickly if the upload does not wait for the writer; the
  // checks below then show what was missed.
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1 || uploading.is_finished(); }))
      << "waited for the upload to wait for the writer, or to end";
  stall_->set(false);
  EXPECT_TRUE(runtime_.block_on(uploading.join()).value());
  // The writer's thread is no longer there to make the move, so this upload goes the other way. It
  // must find nothing that was already sent.
  EXPECT_TRUE(upload(clock_)) << "the writer has stopped: the file is moved from the upload's side";
  EXPECT_EQ(arrivals(), once_each({"L0", "L1"}));
}

TEST_F(UploadTest, AMoveNeverReplacesTheFileStillAside) {
  log_line("current");
  write_file(dir_.path() / kSendingLogName, "earlier\n");
  // On the writer's thread, then from the caller's side once that thread has stopped.
  for (const bool stopped : {false, true}) {
    // The move has two routes, through the writer's queue and directly, and both must refuse.
    // After the first refusal the line must still be in the current log, ready for the second
    // turn.
    if (stopped) {
      ASSERT_TRUE(guard_->release());
    }
    EXPECT_FALSE(runtime_.block_on(move_event_log_aside(dir_.path(), clock_))) << "stopped: " << stopped;
    EXPECT_EQ(read_file(dir_.path() / kSendingLogName), "earlier\n");
    EXPECT_THAT(read_file(dir_.path() / kEventLogName), HasSubstr("current"));
  }
}

TEST_F(UploadTest, UploadsRunOneAtATime) {
  log_line("first");
  // The backend holds every upload until the test lets them go.
  runtime::AsyncMutex hold;
  // The test takes the lock first, so a query that asks for it is held until `held` is given up.
  auto held = runtime_.block_on(hold.lock());
  std::atomic<int> queries{0};
  const BatchQuery slow = [&](std::vector<EventBatch> batches) -> asio::awaitable<std::vector<BatchOutcome>> {
    {
      std::lock_guard lock(recording_.mutex);
      recording_.calls.push_back(batches);
    }
    // Counted after the batches are recorded and before the wait, so a count of 1 means that the
    // first upload is inside the backend and stays there.
    ++queries;
    auto released = co_await hold.lock();
    co_return std::vector<BatchOutcome>(batches.size());
  };
  auto first = runtime_.spawn(LoggerService::stream(slow));
  ASSERT_TRUE(wait_until([&] { return queries == 1; })) << "waited for the first upload to reach the backend";
  // The first file has been moved aside by now, so this line goes into a fresh log and belongs to
  // the second upload.
  log_line("second");
  auto second = runtime_.spawn(LoggerService::stream(slow));
  // All uploads share one lock, and a waiter on it shows that the second has started and is
  // queued. A second query would end the wait as well, so an overlap does not cost the full time
  // limit.
  ASSERT_TRUE(wait_until([&] { return LoggerService::upload_lock().waiters() == 1 || queries == 2; }))
      << "waited for the second upload to wait for the first, or to reach the backend";
  { auto let_go = std::move(held); }
  EXPECT_TRUE(runtime_.block_on(first.join()).value());
  EXPECT_TRUE(runtime_.block_on(second.join()).value());
  EXPECT_EQ(arrivals(), once_each({"first", "second"}));
}

TEST_F(UploadTest, LinesWrittenDuringASlowUploadGoWithTheNextOne) {
  // The move is queued behind these lines, so the upload finds the three of them without a
  // separate wait.
  for (int i = 0; i < 3; ++i) log_line();
  // The backend holds the first upload until the test has logged two more lines.
  runtime::AsyncMutex hold;
  auto held = runtime_.block_on(hold.lock());
  std::atomic<bool> sending{false};
  const BatchQuery slow = [&](std::vector<EventBatch> batches) -> asio::awaitable<std::vector<BatchOutcome>> {
    recording_.calls.push_back(batches);
    sending = true;
    auto released = co_await hold.lock();
    co_return std::vector<BatchOutcome>(batches.size());
  };
  auto first = runtime_.spawn(LoggerService::stream(slow));
  for (int i = 0; i < 1000 && !sending; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sending) << "waited for the first upload to reach the backend";
  log_line();
  log_line();
  { auto drop = std::move(held); }
  ASSERT_TRUE(runtime_.block_on(first.join()).value());
  // The two later lines are not among these: the file being sent was already aside, and new lines
  // no longer reach it.
  EXPECT_EQ(sent_entries(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kSendingLogName)) << "a sent file is deleted";

  ASSERT_TRUE(runtime_.block_on(LoggerService::stream(recording_.query())));
  EXPECT_EQ(sent_entries(), 5u) << "the lines logged meanwhile went with the next upload";
}

TEST_F(UploadTest, AFailedUploadKeepsItsFileAndSendsItFirstNextTime) {
  log_line();
  recording_.answer = [](const std::vector<EventBatch>&) {
    return std::vector<BatchOutcome>{std::unexpected(BatchFailure{"status: Unavailable"})};
  };
  EXPECT_EQ(runtime_.block_on(LoggerService::stream(recording_.query())),
            std::unexpected(std::string("Failed to batch stream logs")));
  // The failed upload leaves the file aside as it was written, so the next one can read the same
  // line again.
  EXPECT_EQ(read_file(dir_.path() / kSendingLogName), entry_line());

  log_line();
  log_line();
  recording_.answer = [](const std::vector<EventBatch>& batches) { return std::vector<BatchOutcome>(batches.size()); };
  ASSERT_TRUE(runtime_.block_on(LoggerService::stream(recording_.query())));
  // The leftover and the current log go out as two queries and are not joined into one: one call
  // failed, one carries the leftover and one the two new lines.
  ASSERT_EQ(recording_.calls.size(), 3u);
  EXPECT_EQ(recording_.calls[1][0].size(), 1u) << "the file left by the failed upload goes first";
  EXPECT_EQ(recording_.calls[2][0].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kSendingLogName));
  EXPECT_EQ(read_file(dir_.path() / kEventLogName), "");
}

// A leftover that fails again stops the upload there: the caller gets the leftover's failure, and
// the current log stays where it is (its writer is not even asked to move it, which would make
// the upload wait for a busy writer for nothing).
TEST_F(UploadTest, ALeftoverThatFailsAgainStopsTheUploadThere) {
  recording_.answer = [](const std::vector<EventBatch>&) {
    return std::vector<BatchOutcome>{std::unexpected(BatchFailure{"status: Unavailable"})};
  };
  log_line("leftover");
  EXPECT_EQ(upload(clock_), std::unexpected(std::string("Failed to batch stream logs")));
  const std::string leftover = read_file(dir_.path() / kSendingLogName);
  ASSERT_NE(leftover, "");

  // With the writer held, a request to move the current log would show up as a sleeper on the
  // clock. That makes an unwanted wait visible.
  stall_->set(true);
  log_line("current");
  ASSERT_TRUE(stall_->wait_until_holding()) << "waited for the writer to stall";
  auto second = runtime_.spawn(LoggerService::stream(recording_.query(), clock_));
  ASSERT_TRUE(wait_until([&] { return second.is_finished() || clock_.sleepers() > 0; }))
      << "waited for the second upload to end, or to wait for the writer";
  EXPECT_EQ(clock_.sleepers(), 0u) << "the upload waited for the writer to move the current log";
  clock_.advance(std::chrono::seconds(30));  // ends such a wait
  EXPECT_EQ(runtime_.block_on(second.join()).value(), std::unexpected(std::string("Failed to batch stream logs")));
  // The leftover was tried twice and "current" did not reach the backend.
  EXPECT_EQ(arrivals(), (std::map<std::string, int>{{"leftover", 2}}));
  EXPECT_EQ(read_file(dir_.path() / kSendingLogName), leftover);
  // Lets the writer finish, so that the check can find the line in the current log and not in the
  // file aside.
  stall_->set(false);
  EXPECT_TRUE(wait_until([&] { return read_file(dir_.path() / kEventLogName).find("current") != std::string::npos; }))
      << "the current log holds its line";
}

TEST_F(UploadTest, AReleasedWriterLeavesTheFileToTheUpload) {
  log_line();
  // The release lets the queued line be written and the thread end, so the upload moves the file
  // itself.
  guard_->release();
  ASSERT_TRUE(runtime_.block_on(LoggerService::stream(recording_.query())));
  EXPECT_EQ(sent_entries(), 1u);
  EXPECT_FALSE(writer_->write(entry_line())) << "nothing is written after the guards are dropped";
}

TEST(UploadWithoutDirectory, FailsWithItsText) {
  runtime::Runtime runtime{1};
  // Without a directory the upload ends before it looks for a file, with an error text of its own,
  // so a caller can tell it from a failed transfer.
  set_app_log_dir(std::nullopt);
  EXPECT_EQ(runtime.block_on(LoggerService::stream()), std::unexpected(std::string("Failed to get app_log_dir")));
}

// The loop sleeps before its first upload and again after each one, whatever the outcome. Each
// turn below therefore waits for the loop to be asleep and then advances the clock by 300 seconds.
TEST(UploadLoop, FirstUploadsThreeHundredSecondsAfterTheStart) {
  runtime::Runtime runtime{2};
  TempDir dir;
  set_app_log_dir(dir.path());
  runtime::ManualClock clock;
  const BatchQuery query = [&](std::vector<EventBatch> batches) -> asio::awaitable<std::vector<BatchOutcome>> {
    co_return std::vector<BatchOutcome>(batches.size());
  };
  write_file(dir.path() / kEventLogName, entry_line());
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::error);
  auto loop = runtime.spawn(LoggerService::log_stream_loop(clock, query));
  // Advancing the clock before the loop sleeps would be lost on it, so the test waits for the
  // sleeper first.
  clock.wait_for_sleepers(1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kEventLogName)) << "nothing is uploaded at the start";
  clock.advance(std::chrono::seconds(300));
  for (int i = 0; i < 1000 && std::filesystem::exists(dir.path() / kEventLogName); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEventLogName)) << "waited for the first upload";
  // Without an event-log file the next upload fails and the loop logs it and goes on.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(300));
  for (int i = 0; i < 1000 && capture.events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(capture.events().empty()) << "waited for the failed upload's error";
  EXPECT_EQ(capture.events()[0].message, "Failed to stream logs");
  EXPECT_EQ(capture.events()[0].field("error"), "Failed to batch stream logs");
  // The same failure again is only counted; the next upload that succeeds writes the count.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(300));
  // The loop is asleep again, which means the failing upload is over. Only now does an unchanged
  // count prove that nothing was logged.
  clock.wait_for_sleepers(1);
  EXPECT_EQ(capture.events().size(), 1U) << "a repeated failure was logged again";
  write_file(dir.path() / kEventLogName, entry_line());
  clock.advance(std::chrono::seconds(300));
  for (int i = 0; i < 1000 && capture.events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(capture.events().size(), 2U) << "waited for the count of the failures";
  EXPECT_EQ(capture.events()[1].message, "Failed to stream logs");
  // Two uploads failed: the first was logged at once and the second was counted, so the count is
  // 1.
  EXPECT_EQ(capture.events()[1].field("repeated"), "1");
  // The loop does not end by itself, so it is stopped before the directory it works in goes away.
  loop.abort();
  set_app_log_dir(std::nullopt);
}

// ---- the event layer ------------------------------------------------------------------------

class EventLayerTest : public app::testing::AppFixture {};

// The event layer's writer and the uploads each hold the event-log file: once the writer has let
// go of it (its guard released, as at shutdown), an upload can still move it aside.
TEST_F(EventLayerTest, TheFileOutlivesTheWriterThatLetItGo) {
  build();
  const auto dir = shell::app_dir(app_->info(), shell::AppDir::Log);
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  runtime::Runtime runtime{1};
  // Without the logger's guard list the writer's guard is released at once, so its thread stops.
  auto layer = runtime.block_on(EventLayer::init(*app_));
  ASSERT_TRUE(layer) << layer.error().message();
  layer->reset();
  // The release waited for the writer's thread to stop; the uploads' hold keeps the file open.
  const auto open_descriptors = [&] {
    // Counts the process's descriptors that point to the log, through Linux's /proc. The overload
    // with an error code is used because a descriptor may close during the walk; its path is then
    // empty and does not match.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == *dir / kEventLogName) ++count;
    }
    return count;
  };
  // One descriptor remains after the layer is gone, the one held for the uploads. None would mean
  // that the file had been closed with the writer, and a second that the writer had not let go.
  EXPECT_EQ(open_descriptors(), 1);
  runtime::ManualClock clock;
  // Three turns show that a move leaves a log that can be moved again. The moved file is removed
  // each time because a move refuses to replace one that is still aside.
  for (int upload = 0; upload < 3; ++upload) {
    ASSERT_TRUE(runtime.block_on(move_event_log_aside(*dir, clock)));
    std::filesystem::remove(*dir / kSendingLogName);
  }
  // The hold belongs to the process, so it is given up here and does not keep this test's file
  // open for the tests that follow.
  forget_event_log();
}

// ---- display settings ----------------------------------------------------------------------

class DisplaySettingsTest : public app::testing::AppFixture {
 protected:
  // The store is cleared after the fixture's own setup, so the test starts empty even if that
  // setup stores something.
  void SetUp() override {
    AppFixture::SetUp();
    clear_metadata();
  }
  void TearDown() override {
    clear_metadata();
    AppFixture::TearDown();
  }
  // Reads the five display values in a fixed order. "absent" marks a key that is not stored, which
  // an empty text would hide.
  std::vector<std::string> display_texts() {
    std::vector<std::string> texts;
    for (auto key : {MetadataKey::resolution_width, MetadataKey::resolution_height, MetadataKey::pixel_ratio,
                     MetadataKey::color_depth, MetadataKey::monitor_count})
      texts.push_back(get_metadata_text(key).value_or("absent"));
    return texts;
  }
};

TEST_F(DisplaySettingsTest, RecordsThePrimaryMonitorElseTheFirst) {
  start();
  const shell::Monitor side{"side", {0, 0}, {1920, 1080}, 1.0};
  const shell::Monitor main{"main", {1920, 0}, {2880, 1800}, 2.0};
  // The second argument is the position of the primary monitor, here `main`. The size and the
  // ratio come from that monitor, and the last value counts both.
  backend_->set_monitors({side, main}, 1);
  insert_display_settings_metadata(*app_);
  EXPECT_THAT(display_texts(), ElementsAre("2880", "1800", "2", "24", "2"));

  // With no primary monitor the first in the list is used. The second call replaces the values of
  // the first, so none of the larger monitor's numbers may remain.
  backend_->set_monitors({side, main}, std::nullopt);
  insert_display_settings_metadata(*app_);
  EXPECT_THAT(display_texts(), ElementsAre("1920", "1080", "1", "24", "2"));
}

TEST_F(DisplaySettingsTest, StoresNothingWithoutWindowOrMonitors) {
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::error);
  build();  // no main window before the setup step
  insert_display_settings_metadata(*app_);
  EXPECT_TRUE(metadata_snapshot().empty());
  app_->start();
  backend_->pump();
  // Starting the app may store metadata too; clearing it here leaves the final check to the two
  // calls that follow.
  clear_metadata();
  // An empty list is not an error: nothing is stored and nothing is logged. Just the failing call
  // after it adds a message, so three calls give two.
  backend_->set_monitors({}, std::nullopt);
  insert_display_settings_metadata(*app_);
  backend_->fail(shell::HeadlessOp::Monitors, "no screen");
  insert_display_settings_metadata(*app_);
  EXPECT_TRUE(metadata_snapshot().empty());
  std::vector<std::string> messages;
  for (const auto& event : capture.events())
    if (event.target == "app_lib::service::logger::metadata") messages.push_back(event.message);
  EXPECT_THAT(messages, ElementsAre("Error getting main window", "Error getting available monitors"));
}

}  // namespace
}  // namespace vk::app::service::logger
