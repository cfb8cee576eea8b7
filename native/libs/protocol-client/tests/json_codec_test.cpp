/*
 * Fixes, character by character, the JSON text that protobuf messages are written as, and the
 * error texts that failed writes and reads give. A write row builds a message and compares what
 * to_json returns through written; a read row parses text through read_back, which writes the
 * result out again, so both directions are compared as strings. Further tests cover durations, a
 * round trip compared by serialized bytes, a target left unchanged after a failed read, and
 * reading one value from a reader that stands inside a larger text. The shared strings and
 * function pointers are constant and each test builds its own messages, so the tests depend on no
 * order between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "json/reader.h"
#include "protocol-client/json_codec.h"
#include "make_message.h"
#include "protocol-client/messages.h"

namespace vk::protocol {
namespace {

using google::protobuf::Message;

// JSON has no NaN, so the writer puts null in its place. The read table rejects null for a float
// field, so a message holding NaN does not read back from its own JSON.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The written JSON, or "error: " and the error text.
std::string written(const Message& message) {
  auto json = to_json(message);
  // The write error is joined on directly as a string. A read error is a structure with a message
  // and a position, which is why read_back calls text() on it instead.
  return json ? *json : "error: " + json.error();
}

// One row of the write table. The message is built when the row runs, not when the table is
// filled, and the name is printed only if the comparison fails.
struct WriteCase {
  std::string name;
  MakeMessage make;
  // Compared as whole text, so key order, spacing and number format all count. For a row that must
  // fail, this is "error: " followed by the exact message.
  std::string expected;
};

// Shows the rules for fields that were not set: strings, numbers, booleans and enums are written
// with their default, while the nested messages timestamp, displaySettings and location are left
// out. 64-bit integers such as examId are quoted, while 32-bit integers and enum codes are bare
// numbers. The read test also uses this text as input, so it has to stay valid for both
// directions.
const std::string kDefaultEntry =
    R"({"sessionId":"","examId":"0","studentId":"0","exitCode":0,"event":0,"message":"","osVersion":"",)"
    R"("clientVersion":"","touchEnabled":false,"managedEnvironment":false,"clientType":0,"userAgent":"","index":"0"})";

// Covers the writer message by message. Rows that need a value which is easy to lose, such as an
// undefined enum code, a negative zero or an optional field set to zero, set it explicitly,
// because a default-built message would not reach that path.
TEST(JsonCodec, WritesTheSystemsJsonForm) {
  // The enum rows use casts to store numbers that have no defined name. The writer checks the
  // number against the enum and fails with it in the text, so 20003 gives "Invalid variant 20003"
  // and no JSON at all. A defined value is written as its code, not its name:
  // CLIENT_EVENT_CLIENT_INFO becomes 20001.
  const std::vector<WriteCase> cases = {
      {"default entry", make<ClientLogEntry>(), kDefaultEntry},
      {"event code", make<ClientLogEntry>([](auto& e) { e.set_event(event::log::v1::CLIENT_EVENT_CLIENT_INFO); }),
       R"({"sessionId":"","examId":"0","studentId":"0","exitCode":0,"event":20001,"message":"",)"
       R"("osVersion":"","clientVersion":"","touchEnabled":false,"managedEnvironment":false,"clientType":0,)"
       R"("userAgent":"","index":"0"})"},
      {"undefined event", make<ClientLogEntry>([](auto& e) { e.set_event(static_cast<ClientEvent>(20003)); }),
       "error: Invalid variant 20003"},
      {"undefined event 20206", make<ClientLogEntry>([](auto& e) { e.set_event(static_cast<ClientEvent>(20206)); }),
       "error: Invalid variant 20206"},
      {"negative client type", make<ClientLogEntry>([](auto& e) { e.set_client_type(static_cast<ClientType>(-1)); }),
       "error: Invalid variant -1"},
      {"exit code out of range", make<ClientLogEntry>([](auto& e) { e.set_exit_code(static_cast<ExitCode>(3)); }),
       "error: Invalid variant 3"},
      {"strings and integers", make<ClientLogEntry>([](auto& e) {
         e.set_session_id("s\"1\n\x01/\xC3\xA9");
         e.set_exam_id(-42);
         // The largest signed 64-bit value. A JSON reader that holds numbers as doubles is exact
         // only up to 2^53, so the quotes keep all 19 digits intact.
         e.set_index(9'223'372'036'854'775'807);
       }),
       R"({"sessionId":"s\"1\n\u0001/)"
       "\xC3\xA9"
       R"(","examId":"-42","studentId":"0","exitCode":0,"event":0,"message":"","osVersion":"",)"
       R"("clientVersion":"","touchEnabled":false,"managedEnvironment":false,"clientType":0,"userAgent":"",)"
       R"("index":"9223372036854775807"})"},
      {"floats", make<ClientLogEntry::Location>([](auto& l) {
         // Floats are written with the fewest digits that give back the same float. Converting to
         // double first would print 0.1F as 0.10000000149011612 and break this row. Exponents have
         // no padding: 1e-7, not 1e-07.
         l.set_city_lat(0.1F);
         l.set_city_long(1e-7F);
       }),
       R"({"country":"","region":"","city":"","cityLat":0.1,"cityLong":1e-7})"},
      {"float 1e20 and -0", make<ClientLogEntry::Location>([](auto& l) {
         // A positive exponent is written without a plus sign, as 1e20. Negative zero keeps its
         // sign and, like other whole values written without an exponent, gets ".0", which gives
         // -0.0.
         l.set_city_lat(1e20F);
         l.set_city_long(-0.0F);
       }),
       R"({"country":"","region":"","city":"","cityLat":1e20,"cityLong":-0.0})"},
      {"pixel ratio 2 and NaN in present nested messages", make<ClientLogEntry>([](auto& e) {
         // Calling the mutable accessor is what makes a nested message present. Once present, it
         // is written with its other default fields too, so setting the ratio alone also brings
         // out resolutionWidth, colorDepth and the rest. The whole number 2 is written as 2.0,
         // which marks it as a float.
         e.mutable_display_settings()->set_pixel_ratio(2);
         e.mutable_location()->set_city_lat(kNaN);
       }),
       R"({"sessionId":"","examId":"0","studentId":"0","exitCode":0,"event":0,"message":"","osVersion":"",)"
       R"("clientVersion":"","displaySettings":{"resolutionWidth":"0","resolutionHeight":"0","pixelRatio":2.0,)"
       R"("colorDepth":"0","count":"0"},"touchEnabled":false,"managedEnvironment":false,"clientType":0,)"
       R"("userAgent":"","location":{"country":"","region":"","city":"","cityLat":null,"cityLong":0.0},"index":"0"})"},
      {"timestamp with milliseconds",
       make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_nanos(500'000'000); }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"1970-01-01T00:00:00.500+00:00"})"},
      {"timestamp with one nanosecond", make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_nanos(1); }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"1970-01-01T00:00:00.000000001+00:00"})"},
      {"timestamp with microseconds", make<SingleChoiceAnswer>([](auto& a) {
         // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 123,000 ns is
         // .000123, 500,000,000 ns is .500 and 1 ns needs all nine. Years outside 0 to 9999 carry
         // a sign, so second 253,402,300,800, the first one after year 9999, is written as
         // +10000-01-01.
         a.mutable_updated_at()->set_seconds(1'714'979'289);
         a.mutable_updated_at()->set_nanos(123'000);
       }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"2024-05-06T07:08:09.000123+00:00"})"},
      {"leap second", make<SingleChoiceAnswer>([](auto& a) {
         // A nanosecond count of a full second or more stands for a leap second when the time is
         // at second 59 of a minute: 59 s with 1,500,000,000 ns is written as 00:00:60.500. A
         // count of 1,000,000,000 at second 0 is refused as out of range, and a negative count
         // fails earlier, with the integer conversion error.
         a.mutable_updated_at()->set_seconds(59);
         a.mutable_updated_at()->set_nanos(1'500'000'000);
       }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"1970-01-01T00:00:60.500+00:00"})"},
      {"year after 9999",
       make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_seconds(253'402'300'800); }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"+10000-01-01T00:00:00+00:00"})"},
      {"year before 0", make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_seconds(-62'198'755'200); }),
       R"({"questionId":"0","selectedOption":"0","updatedAt":"-0001-01-01T00:00:00+00:00"})"},
      {"negative nanoseconds", make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_nanos(-1); }),
       "error: out of range integral type conversion attempted"},
      {"nanoseconds beyond a second",
       make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_nanos(1'000'000'000); }),
       "error: invalid or out-of-range datetime"},
      {"seconds beyond the date range",
       make<SingleChoiceAnswer>([](auto& a) { a.mutable_updated_at()->set_seconds(10'000'000'000'000'000); }),
       "error: invalid or out-of-range datetime"},
      {"textual answer", make<TextualAnswer>([](auto& a) {
         a.set_question_id(17);
         a.set_version(2);
         // The returned pointer refers to an element owned by the answer, so it must not be
         // deleted. The block's id, word count and type come out as bare numbers, while the 64-bit
         // question id around them is quoted.
         auto* block = a.add_answer_blocks();
         block->set_block_id(1);
         block->set_type(assignment::answer::v1::ANSWER_BLOCK_TYPE_HTML);
         block->set_body("Hi");
         block->set_word_count(1);
       }),
       R"({"questionId":"17","answerBlocks":[{"blockId":1,"type":1,"body":"Hi","wordCount":1}],"version":2})"},
      {"answer block type out of range",
       make<AnswerBlock>([](auto& b) { b.set_type(static_cast<AnswerBlockType>(4)); }), "error: Invalid variant 4"},
      {"no selected option", make<MultipleChoiceAnswer>([](auto& a) { a.set_question_id(3); }),
       R"({"questionId":"3","selectedOptions":[]})"},
      {"selected options as strings", make<MultipleChoiceAnswer>([](auto& a) {
         // Quoting applies to each element of a repeated 64-bit field, not only to single fields.
         // With no element added, the field is still written, as an empty array.
         a.add_selected_options(1);
         a.add_selected_options(-2);
       }),
       R"({"questionId":"0","selectedOptions":["1","-2"]})"},
      {"no answers", make<GetAnswersResponse>(),
       R"({"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}})"},
      {"answers keyed by question", make<GetAnswersResponse>([](auto& r) {
         (*r.mutable_textual())[17].set_question_id(17);
         (*r.mutable_word_gap())[-5].add_gap_entries()->set_id("g");
       }),
       R"({"textual":{"17":{"questionId":"17","answerBlocks":[],"version":0}},"singleChoice":{},)"
       R"("multipleChoice":{},"wordGap":{"-5":{"questionId":"0","gapEntries":[{"id":"g","phrase":""}]}}})"},
      {"default exam details", make<ExamDetails>(),
       R"({"studentId":"0","examId":"0","title":"","creatorFullName":"","organizationTitle":"","courseTitle":"",)"
       R"("status":0,"description":"","descriptionHtml":"","openBook":false,"remoteProctoring":false,)"
       R"("rightToLeft":false,"randomizeQuestions":false,"randomizeChoices":false,"lockedQuestionOrder":false,)"
       R"("allowExternalPaste":false,"externalTools":[],"durationSetting":0,"orgId":"0"})"},
      {"exam status 6",
       make<ExamDetails>([](auto& d) { d.set_status(static_cast<assignment::exam::v1::ExamStatus>(6)); }),
       "error: Invalid variant 6"},
      {"duration setting 4", make<ExamDetails>([](auto& d) {
         // The lambda is handed the concrete message type through auto, so each row can call that
         // type's own setters although the table holds one common factory type.
         d.set_duration_setting(static_cast<assignment::exam::v1::DurationSetting>(4));
       }),
       "error: Invalid variant 4"},
      {"duration 90 s", make<StartOnlineExamResponse>([](auto& r) {
         // 86,400 seconds is exactly one day after the epoch, so the date moves to January 2 and
         // the time is midnight with no fraction. The percentage is quoted like the other 64-bit
         // integers, while the setting next to it is an enum and stays bare.
         r.mutable_confirmed_start_time()->set_seconds(86'400);
         r.set_extended_time_percent(25);
       }),
       R"({"confirmedStartTime":"1970-01-02T00:00:00+00:00","spellcheckAllowed":false,"textToSpeechAllowed":false,)"
       R"("usbAudioAllowed":false,"immersiveReaderAllowed":false,"extendedTimeSetting":0,"extendedTimePercent":"25"})"},
      {"external tool", make<ExternalTool>([](auto& t) {
         // Of the three URL lists only this one gets an element; the other two must still appear
         // as empty arrays, in their fixed places. The permission is written as its code, 2.
         t.add_domain_urls("a.example");
         t.set_required_permissions(assignment::exam::v1::TOOL_PERMISSION_CAMERA);
       }),
       R"({"id":"0","organizationId":"0","title":"","description":"","logo":"","landingPageUrl":"",)"
       R"("landingPageEditable":false,"singlePageUrls":[],"partialDomainAccessUrls":[],"domainUrls":["a.example"],)"
       R"("requiredPermissions":2,"requiredPermissionsEditable":false})"},
      {"option", make<assignment::question::v1::Option>([](auto& o) {
         o.set_id(7);
         o.set_title("Yes");
         o.set_right(true);
       }),
       R"({"id":"7","title":"Yes","about":"","right":true})"},
      {"question base", make<QuestionBase>([](auto& b) {
         b.set_question_id(31);
         b.set_title("Q1");
         // Scores are doubles and follow the float rules: 2 becomes 2.0, 10 becomes 10.0 and not
         // 1e1, 1.5 stays as it is, and NaN becomes null.
         b.set_max_score(2);
       }),
       R"({"questionId":"31","title":"Q1","about":"","bodyHtml":"","maxScore":2.0,"onlineResources":[]})"},
      {"max score 1.5 and NaN", make<TextualQuestion>([](auto& q) { q.mutable_question_base()->set_max_score(1.5); }),
       R"({"questionBase":{"questionId":"0","title":"","about":"","bodyHtml":"","maxScore":1.5,"onlineResources":[]},)"
       R"("limit":0,"limitValue":0,"keywords":[]})"},
      {"max score NaN", make<QuestionBase>([](auto& b) { b.set_max_score(std::nan("")); }),
       R"({"questionId":"0","title":"","about":"","bodyHtml":"","maxScore":null,"onlineResources":[]})"},
      {"max score 10", make<QuestionBase>([](auto& b) { b.set_max_score(10); }),
       R"({"questionId":"0","title":"","about":"","bodyHtml":"","maxScore":10.0,"onlineResources":[]})"},
      {"textual question without base", make<TextualQuestion>(), R"({"limit":0,"limitValue":0,"keywords":[]})"},
      {"no questions", make<GetQuestionsResponse>(),
       R"({"order":[],"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}})"},
      {"selection limit", make<MultipleChoiceQuestion>([](auto& q) { q.set_max_selections(3); }),
       R"({"options":[],"maxSelections":"3"})"},
      {"question type 5",
       make<OrderItem>([](auto& o) { o.set_question_type(static_cast<assignment::question::v1::QuestionType>(5)); }),
       "error: Invalid variant 5"},
      {"finder killer", make<ApplicableOperation>(fill_finder_killer),
       R"({"id":"12","definitionId":"1004","definitionName":"FinderKiller","name":"FinderKiller",)"
       R"("description":"Kills all Finder windows","isEnabled":true,"isArchived":false,"requireAdministrator":false,)"
       R"("parameters":[],"operationPlatform":[]})"},
      {"operation without optional fields", make<ApplicableOperation>(),
       R"({"id":"0","definitionId":"0","definitionName":"","name":"","isEnabled":false,"isArchived":false,)"
       R"("requireAdministrator":false,"parameters":[],"operationPlatform":[]})"},
      {"optional fields present at zero", make<ApplicableOperation>([](auto& o) {
         // These fields track whether they were set, so an explicit zero or empty string is
         // written, while the row before, which sets nothing, leaves the same keys out. Testing
         // the value instead of the presence would drop organizationId and description here. In
         // the platform element, minVersion appears as 0 for the same reason, and the unset
         // operationId and maxVersion do not appear.
         o.set_organization_id(0);
         o.set_description("");
         o.mutable_valid_to()->set_seconds(1);
         o.add_operation_platform()->set_min_version(0);
       }),
       R"({"id":"0","definitionId":"0","definitionName":"","organizationId":"0","name":"","description":"",)"
       R"("isEnabled":false,"isArchived":false,"requireAdministrator":false,"validTo":"1970-01-01T00:00:01+00:00",)"
       R"("parameters":[],"operationPlatform":[{"id":"0","osId":"0","archId":"0","minVersion":0}]})"},
      {"hotkeys parameter", make<Parameters>([](auto& p) {
         // Going through the mutable accessor selects this member of the oneof. Only the selected
         // member is written, under its own key, so a ParameterValue with nothing selected becomes
         // an empty object.
         auto* values = p.mutable_value()->mutable_string_array_val();
         values->add_values("cmd+q");
         values->add_values("cmd+tab");
       }),
       R"({"order":0,"value":{"stringArrayVal":{"values":["cmd+q","cmd+tab"]}}})"},
      {"parameter value unset", make<ParameterValue>(), "{}"},
      {"integer array", make<ParameterValue>([](auto& v) { v.mutable_integer_array_val()->add_values(-3); }),
       R"({"integerArrayVal":{"values":[-3]}})"},
      {"map entries in ascending key order", make<GetAnswersResponse>([](auto& a) {
         // The ids are inserted out of order on purpose, because a protobuf map promises no
         // iteration order and the writer has to sort. The order is numeric: -7, 4, 20, 300, 1000.
         // Sorting the keys as text would put 1000 before 20. Keys are always strings in JSON,
         // even though the map key is an integer.
         for (const std::int64_t id : {300, -7, 20, 1000, 4}) (*a.mutable_word_gap())[id].set_question_id(id);
       }),
       R"({"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{"-7":{"questionId":"-7","gapEntries":[]},)"
       R"("4":{"questionId":"4","gapEntries":[]},"20":{"questionId":"20","gapEntries":[]},)"
       R"("300":{"questionId":"300","gapEntries":[]},"1000":{"questionId":"1000","gapEntries":[]}}})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. Whatever make returns
  // lives until the end of this full expression, which is long enough because written returns its
  // own string.
  for (const auto& c : cases) EXPECT_EQ(written(*c.make()), c.expected) << c.name;
}

// Checks the duration format through a field of ExamDetails, since the value is a string inside
// its parent rather than an object with seconds and nanos.
TEST(JsonCodec, WritesDurations) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string expected;
  };
  // Fractions use the same 0, 3, 6 or 9 digits as timestamps. The sign is written once, in front,
  // and has to come from the nanoseconds when the seconds are zero: 0 s with -1,000 ns is
  // -0.000001s. With both parts negative, -2 and -5 give -2.000000005s. Parts with opposite signs,
  // such as 1 and -1, are an error.
  const std::vector<Case> cases = {
      {90, 0, "\"90s\""}, {1, 500'000'000, "\"1.500s\""}, {0, -1'000, "\"-0.000001s\""},
      {0, 0, "\"0s\""},   {-2, -5, "\"-2.000000005s\""},  {1, -1, "error: Duration has inconsistent signs"},
  };
  for (const auto& c : cases) {
    ExamDetails details;
    details.mutable_duration()->set_seconds(c.seconds);
    details.mutable_duration()->set_nanos(c.nanos);
    const std::string json = written(details);
    // A failed write yields only the error text, so it can be compared whole. A successful one
    // contains all the other exam fields as well, so only the duration's part is searched for.
    if (c.expected.starts_with("error")) {
      EXPECT_EQ(json, c.expected);
    } else {
      // The comma in front and the description key behind enclose the value. The search therefore
      // fails if extra characters follow the duration or if the field moves to another place in
      // the output.
      EXPECT_NE(json.find(",\"duration\":" + c.expected + ",\"description\""), std::string::npos) << json;
    }
  }
}

// The message read from the text, written back as JSON; or "error: " and the error text.
template <typename M>
std::string read_back(std::string_view text) {
  auto message = parse_json<M>(text);
  if (!message) return "error: " + message.error().text();
  // Writing the message again turns every accepted spelling into one form, which makes inputs such
  // as 5, "5" and "+5" comparable. An error from this second step would carry the same "error: "
  // prefix.
  return written(*message);
}

// One row of the read table. The message type is hidden behind the function, so rows for different
// messages can share a vector.
struct ReadCase {
  std::string name;
  std::function<std::string(std::string_view)> read;
  std::string input;
  // Either an error text or the message in its written form, not the input echoed back. A time of
  // 09:08:09.5-02:00, for instance, is expected as 11:08:09.500+00:00. Rows that fill this by
  // calling read_back on another input state that the two inputs read as the same message.
  std::string expected;
};

// Pointers to the read_back instances that the table uses repeatedly; message types needed only
// once or twice are spelled out in their rows.
const auto kEntry = read_back<ClientLogEntry>;
// Used for fields that track presence. A null leaves such a field unset, so its key is missing
// from the output, while "0" or 0 sets it and it is written back.
const auto kOperation = read_back<ApplicableOperation>;
const auto kSaveRequest = read_back<SaveTextualAnswerRequest>;
// Carries the enum rows for answer blocks and a 32-bit limit: 2147483648 is one more than the
// largest signed 32-bit integer, so it is refused rather than wrapped to a negative number.
const auto kBlock = read_back<AnswerBlock>;
// Carries the oneof rows. A null member selects nothing, so another member may follow it. Once a
// member has a value, the key of a second one is a duplicate field error, even if its value is
// null, because the error is raised at the key before the value is read.
const auto kParameterValue = read_back<ParameterValue>;

// The key list as it appears in the unknown field error: fields in message order, each with its
// protobuf name and then its camel case name, or a single entry where the two are equal. A new
// field in the entry message has to be added here at the same position.
const std::string kEntryKeys =
    "one of `session_id`, `sessionId`, `exam_id`, `examId`, `student_id`, `studentId`, `exit_code`, `exitCode`, "
    "`event`, `message`, `timestamp`, `os_version`, `osVersion`, `client_version`, `clientVersion`, "
    "`display_settings`, `displaySettings`, `touch_enabled`, `touchEnabled`, `managed_environment`, "
    "`managedEnvironment`, `client_type`, `clientType`, `user_agent`, `userAgent`, `location`, `index`";
// Used when the value has the wrong type or is an undefined number. The surrounding error already
// says "expected", so the full text contains that word twice, and the rows require exactly that.
// An unknown name gives a different text, with the choices in backticks.
const std::string kExitCodeExpecting =
    R"(expected one of: ["EXIT_CODE_UNSPECIFIED", "EXIT_CODE_CLEAN", "EXIT_CODE_CRASH"])";

// Integers may be given as a number or as a string of digits with an optional sign. The string
// form allows no spaces, exponent or empty text, and 5.0 and null are refused. Enums take a
// defined code or the name in its exact letter case. Floats also take strings, including ".5",
// "+5." and "-Infinity", but "1e" fails because the exponent has no digits.
TEST(JsonCodec, ReadsStrictlyWithExactErrorTexts) {
  // Both spellings of a key count as one field, so sessionId followed by session_id is a
  // duplicate, reported under the camel case name. For nested messages and optional fields, a null
  // does not count as the first occurrence: location may be null and then an object, but two
  // objects are an error. Plain integers and lists do not accept null at all.
  const std::vector<ReadCase> cases = {
      {"default entry", kEntry, kDefaultEntry, kDefaultEntry},
      {"empty object", kEntry, "{}", kDefaultEntry},
      {"whitespace and any key order", kEntry, " {\n \"index\" : \"0\", \"sessionId\": \"\" } \n", kDefaultEntry},
      {"exam id as number", kEntry, R"({"examId":5})", read_back<ClientLogEntry>(R"({"examId":"5"})")},
      {"exam id with plus", kEntry, R"({"examId":"+5"})", read_back<ClientLogEntry>(R"({"examId":"5"})")},
      {"exam id under its protobuf name", kEntry, R"({"exam_id":5})", read_back<ClientLogEntry>(R"({"examId":"5"})")},
      {"exam id with a trailing space", kEntry, R"({"examId":"5 "})",
       "error: invalid digit found in string at line 1 column 14"},
      {"exam id 5.0", kEntry, R"({"examId":5.0})",
       "error: data did not match any variant of untagged enum Content at line 1 column 13"},
      {"exam id null", kEntry, R"({"examId":null})",
       "error: data did not match any variant of untagged enum Content at line 1 column 14"},
      {"exam id array", kEntry, R"({"examId":[1, 2]})",
       "error: data did not match any variant of untagged enum Content at line 1 column 16"},
      {"exam id too large", kEntry, R"({"examId":"9223372036854775808"})",
       "error: number too large to fit in target type at line 1 column 31"},
      {"exam id too small", kEntry, R"({"examId":"-9223372036854775809"})",
       "error: number too small to fit in target type at line 1 column 32"},
      {"exam id empty", kEntry, R"({"examId":""})",
       "error: cannot parse integer from empty string at line 1 column 12"},
      {"exam id sign alone", kEntry, R"({"examId":"-"})", "error: invalid digit found in string at line 1 column 13"},
      {"exam id exponent", kEntry, R"({"examId":"1e3"})", "error: invalid digit found in string at line 1 column 15"},
      {"exit code by name", kEntry, R"({"exitCode":"EXIT_CODE_CRASH"})",
       read_back<ClientLogEntry>(R"({"exitCode":2})")},
      {"exit code 3", kEntry, R"({"exitCode":3})",
       "error: invalid value: integer `3`, expected " + kExitCodeExpecting + " at line 1 column 13"},
      {"exit code in other letter case", kEntry, R"({"exitCode":"exit_code_crash"})",
       "error: unknown variant `exit_code_crash`, expected one of `EXIT_CODE_UNSPECIFIED`, `EXIT_CODE_CLEAN`, "
       "`EXIT_CODE_CRASH` at line 1 column 29"},
      {"exit code 1.5", kEntry, R"({"exitCode":1.5})",
       "error: invalid type: floating point `1.5`, expected " + kExitCodeExpecting + " at line 1 column 15"},
      {"exit code true", kEntry, R"({"exitCode":true})",
       "error: invalid type: boolean `true`, expected " + kExitCodeExpecting + " at line 1 column 16"},
      {"exit code beyond 32 bits", kEntry, R"({"exitCode":4294967298})",
       "error: invalid value: integer `4294967298`, expected " + kExitCodeExpecting + " at line 1 column 22"},
      {"event by code and name", kEntry, R"({"event":"CLIENT_EVENT_CLIENT_INFO"})",
       read_back<ClientLogEntry>(R"({"event":20001})")},
      {"undefined event", kEntry, R"({"event":20206})",
       "error: invalid value: integer `20206`, expected expected one of: [\"CLIENT_EVENT_UNSPECIFIED\", "
       "\"CLIENT_EVENT_UNCATEGORIZED_DEBUG\", \"CLIENT_EVENT_CLIENT_INFO\", \"CLIENT_EVENT_SERVER_COM_SUCCESS\", "
       "\"CLIENT_EVENT_TEXTUAL_ANSWER_CHANGE\", \"CLIENT_EVENT_SINGLE_CHOICE_ANSWER_CHANGE\", "
       "\"CLIENT_EVENT_MULTIPLE_CHOICE_ANSWER_CHANGE\", \"CLIENT_EVENT_ATTACHMENT_ADDED\", "
       "\"CLIENT_EVENT_ATTACHMENT_REMOVED\", \"CLIENT_EVENT_LOCKDOWN_PREPARE\", \"CLIENT_EVENT_LOCKDOWN_EXECUTE\", "
       "\"CLIENT_EVENT_LOCKDOWN_EXAM_MODE\", \"CLIENT_EVENT_LOCKDOWN_TEARDOWN\", "
       "\"CLIENT_EVENT_LOCKDOWN_PROCESS_TERMINATED\", \"CLIENT_EVENT_EXAM_STARTED_ONLINE\", "
       "\"CLIENT_EVENT_EXAM_STARTED_OFFLINE\", \"CLIENT_EVENT_HAND_IN_ONLINE\", \"CLIENT_EVENT_HAND_IN_OFFLINE\", "
       "\"CLIENT_EVENT_UPDATED_STUDENT_DETAILS\", \"CLIENT_EVENT_DURATION_REMOVED\", "
       "\"CLIENT_EVENT_DURATION_EXTENDED\", \"CLIENT_EVENT_ONLINE_RESOURCES_NAVIGATE_SUCCESS\", "
       "\"CLIENT_EVENT_ONLINE_RESOURCES_NAVIGATE_FAILURE\", \"CLIENT_EVENT_UNCATEGORIZED_WARNING\", "
       "\"CLIENT_EVENT_LOCKDOWN_WARNING\", \"CLIENT_EVENT_PREREQUISITE_TEST_WARNING\", "
       "\"CLIENT_EVENT_UNCATEGORIZED_ERROR\", \"CLIENT_EVENT_SERVER_COM_FAILURE\", "
       "\"CLIENT_EVENT_PREREQUISITE_TEST_FATAL\", \"CLIENT_EVENT_UNCATEGORIZED_CRITICAL\", "
       "\"CLIENT_EVENT_UNHANDLED_EXCEPTION\"] at line 1 column 14"},
      {"both names of a field", kEntry, R"({"sessionId":"a","session_id":"b"})",
       "error: duplicate field `sessionId` at line 1 column 29"},
      {"a field twice", kEntry,
       R"({"examId":"1",)"
       "\n"
       R"("examId":"1"})",
       "error: duplicate field `examId` at line 2 column 8"},
      {"location null, then an object", kEntry, R"({"location":null,"location":{"city":"X"}})",
       read_back<ClientLogEntry>(R"({"location":{"city":"X"}})")},
      {"location twice", kEntry, R"({"location":{},"location":{}})",
       "error: duplicate field `location` at line 1 column 25"},
      {"timestamp null, then text", kEntry, R"({"timestamp":null,"timestamp":"1970-01-01T01:00:00+01:00"})",
       read_back<ClientLogEntry>(R"({"timestamp":"1970-01-01T00:00:00Z"})")},
      {"timestamp with an offset", kEntry, R"({"timestamp":"2024-05-06T09:08:09.5-02:00"})",
       read_back<ClientLogEntry>(R"({"timestamp":"2024-05-06T11:08:09.500+00:00"})")},
      {"timestamp as number", kEntry, R"({"timestamp":5})",
       "error: invalid type: integer `5`, expected a date string at line 1 column 14"},
      {"timestamp malformed", kEntry, R"({"timestamp":"1970-01-01 00:00:00Z"})",
       "error: input contains invalid characters at line 1 column 35"},
      {"timestamp month 13", kEntry, R"({"timestamp":"1970-13-01T00:00:00Z"})",
       "error: input is out of range at line 1 column 35"},
      {"timestamp cut short", kEntry, R"({"timestamp":"1970-01-01T00:00"})",
       "error: premature end of input at line 1 column 31"},
      {"pixel ratio as number string", kEntry, R"({"displaySettings":{"pixelRatio":"1.5"}})",
       read_back<ClientLogEntry>(R"({"displaySettings":{"pixelRatio":1.5}})")},
      {"pixel ratio null", kEntry, R"({"displaySettings":{"pixelRatio":null}})",
       "error: data did not match any variant of untagged enum Content at line 1 column 37"},
      {"pixel ratio text", kEntry, R"({"displaySettings":{"pixelRatio":"wide"}})",
       "error: invalid float literal at line 1 column 39"},
      {"float literals", read_back<ClientLogEntry::Location>, R"({"cityLat":".5","cityLong":"+5."})",
       R"({"country":"","region":"","city":"","cityLat":0.5,"cityLong":5.0})"},
      {"float exponent without digits", kEntry, R"({"displaySettings":{"pixelRatio":"1e"}})",
       "error: invalid float literal at line 1 column 37"},
      {"pixel ratio infinity text", kEntry, R"({"displaySettings":{"pixel_ratio":"-Infinity"}})",
       R"({"sessionId":"","examId":"0","studentId":"0","exitCode":0,"event":0,"message":"","osVersion":"",)"
       R"("clientVersion":"","displaySettings":{"resolutionWidth":"0","resolutionHeight":"0","pixelRatio":null,)"
       R"("colorDepth":"0","count":"0"},"touchEnabled":false,"managedEnvironment":false,"clientType":0,)"
       R"("userAgent":"","index":"0"})"},
      {"display settings as array", kEntry, R"({"displaySettings":[]})",
       "error: invalid type: sequence, expected struct event.log.v1.ClientLogEntry.DisplaySettings at line 1 column "
       "20"},
      {"entry as array", kEntry, "[1]",
       "error: invalid type: sequence, expected struct event.log.v1.ClientLogEntry at line 1 column 1"},
      {"entry as text", kEntry, "\"x\"",
       "error: invalid type: string \"x\", expected struct event.log.v1.ClientLogEntry at line 1 column 3"},
      {"session id as number", kEntry, R"({"sessionId":1})",
       "error: invalid type: integer `1`, expected a string at line 1 column 14"},
      {"touch as text", kEntry, R"({"touchEnabled":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {"key in other letter case", kEntry, R"({"SessionId":""})",
       "error: unknown field `SessionId`, expected " + kEntryKeys + " at line 1 column 12"},
      {"key with a dash", kEntry, R"({"session-id":""})",
       "error: unknown field `session-id`, expected " + kEntryKeys + " at line 1 column 13"},
      {"unknown key in location", kEntry, R"({"location":{"lat":1}})",
       "error: unknown field `lat`, expected one of `country`, `region`, `city`, `city_lat`, `cityLat`, `city_long`, "
       "`cityLong` at line 1 column 18"},
      {"trailing text", kEntry, "{} {}", "error: trailing characters at line 1 column 4"},
      {"malformed JSON", kEntry, R"({"examId":})", "error: expected value at line 1 column 11"},
      {"save request from empty object", kSaveRequest, "{}", R"({"examId":"0","studentId":"0"})"},
      {"save request ids", kSaveRequest, R"({"exam_id":"5","studentId":9,"answer":null})",
       R"({"examId":"5","studentId":"9"})"},
      {"save request duplicate", kSaveRequest, R"({"examId":5,"exam_id":5})",
       "error: duplicate field `examId` at line 1 column 21"},
      {"save request answer", kSaveRequest,
       R"({"answer":{"questionId":"17","answerBlocks":[{"blockId":1,"type":"ANSWER_BLOCK_TYPE_HTML","body":"Hi","wordCount":1}],"version":2}})",
       R"({"examId":"0","studentId":"0","answer":{"questionId":"17","answerBlocks":[{"blockId":1,"type":1,"body":"Hi","wordCount":1}],"version":2}})"},
      {"block type by name", kBlock, R"({"type":"ANSWER_BLOCK_TYPE_LATEX"})",
       R"({"blockId":0,"type":2,"body":"","wordCount":0})"},
      {"block type by code", kBlock, R"({"type":2})", R"({"blockId":0,"type":2,"body":"","wordCount":0})"},
      {"block type in lower case", kBlock, R"({"type":"answer_block_type_latex"})",
       "error: unknown variant `answer_block_type_latex`, expected one of `ANSWER_BLOCK_TYPE_UNSPECIFIED`, "
       "`ANSWER_BLOCK_TYPE_HTML`, `ANSWER_BLOCK_TYPE_LATEX`, `ANSWER_BLOCK_TYPE_SVG` at line 1 column 33"},
      {"block type 4", kBlock, R"({"type":4})",
       "error: invalid value: integer `4`, expected expected one of: [\"ANSWER_BLOCK_TYPE_UNSPECIFIED\", "
       "\"ANSWER_BLOCK_TYPE_HTML\", \"ANSWER_BLOCK_TYPE_LATEX\", \"ANSWER_BLOCK_TYPE_SVG\"] at line 1 column 9"},
      {"block id beyond 32 bits", kBlock, R"({"blockId":2147483648})",
       "error: data did not match any variant of untagged enum Content at line 1 column 21"},
      {"gap entry id as number", read_back<WordGapEntry>, R"({"id":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 7"},
      {"selected options as numbers and strings", read_back<MultipleChoiceAnswer>, R"({"selectedOptions":[1,"-2"]})",
       R"({"questionId":"0","selectedOptions":["1","-2"]})"},
      {"selected options null", read_back<MultipleChoiceAnswer>, R"({"selectedOptions":null})",
       "error: invalid type: null, expected a sequence at line 1 column 23"},
      {"operation from empty object", kOperation, "{}",
       R"({"id":"0","definitionId":"0","definitionName":"","name":"","isEnabled":false,"isArchived":false,)"
       R"("requireAdministrator":false,"parameters":[],"operationPlatform":[]})"},
      {"optional fields null and zero", kOperation,
       R"({"organizationId":null,"studentId":"0","description":null,"operationPlatform":[{"operationId":null,"minVersion":0,"maxVersion":null}]})",
       R"({"id":"0","definitionId":"0","definitionName":"","studentId":"0","name":"","isEnabled":false,)"
       R"("isArchived":false,"requireAdministrator":false,"parameters":[],"operationPlatform":[{"id":"0","osId":"0",)"
       R"("archId":"0","minVersion":0}]})"},
      {"optional field null, then a value", kOperation, R"({"organizationId":null,"organization_id":"7"})",
       R"({"id":"0","definitionId":"0","definitionName":"","organizationId":"7","name":"","isEnabled":false,)"
       R"("isArchived":false,"requireAdministrator":false,"parameters":[],"operationPlatform":[]})"},
      {"unknown key inside a parameter", kOperation, R"({"parameters":[{"order":0,"name":"x"}]})",
       "error: unknown field `name`, expected `order` or `value` at line 1 column 32"},
      {"unknown key inside a platform", kOperation, R"({"operationPlatform":[{"os":1}]})",
       "error: unknown field `os`, expected one of `id`, `operation_id`, `operationId`, `os_id`, `osId`, `arch_id`, "
       "`archId`, `min_version`, `minVersion`, `max_version`, `maxVersion` at line 1 column 27"},
      {"two members of a oneof", kParameterValue, R"({"stringVal":"a","booleanVal":true})",
       "error: duplicate field `booleanVal` at line 1 column 29"},
      {"a null member, then another", kParameterValue, R"({"stringVal":null,"booleanVal":true})",
       R"({"booleanVal":true})"},
      {"a member, then a null one", kParameterValue, R"({"booleanVal":true,"stringVal":null})",
       "error: duplicate field `stringVal` at line 1 column 30"},
      {"integer beyond 32 bits", kParameterValue, R"({"integerVal":3000000000})",
       "error: data did not match any variant of untagged enum Content at line 1 column 24"},
      {"integer array of number and text", kParameterValue, R"({"integerArrayVal":{"values":[1,"2"]}})",
       R"({"integerArrayVal":{"values":[1,2]}})"},
      {"no member", kParameterValue, "{}", "{}"},
      {"parameter without value", read_back<Parameters>, R"({"order":3})", R"({"order":3})"},
  };
  // Columns count from 1 and point to the last character read when the error arose. In
  // {"examId":"5 "} that is the closing quote, column 14. An unknown or duplicate key is reported
  // at the end of the key itself. An array given for an integer is read to its end first, so [1,
  // 2] fails at column 16, while an array given for a message fails at its opening bracket.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.name;
}

// Writes two messages and reads them back, with values chosen at the edges of their types, where
// formatting or parsing would most easily lose something.
TEST(JsonCodec, RoundTripsEveryKindOfField) {
  ClientLogEntry entry;
  entry.set_session_id("s\xC3\xA9\t");
  // The smallest signed 64-bit value, written as a subtraction because 9223372036854775808 without
  // the minus does not fit the type. It fails in a parser that reads the digits as a positive
  // number and negates afterwards.
  entry.set_exam_id(-9'223'372'036'854'775'807 - 1);
  entry.set_exit_code(event::log::v1::EXIT_CODE_CRASH);
  entry.set_event(event::log::v1::CLIENT_EVENT_UNHANDLED_EXCEPTION);
  // Nanoseconds count forward even before the epoch, so -1 s with 999,999,999 ns is one nanosecond
  // before 1970, not almost two seconds before it.
  entry.mutable_timestamp()->set_seconds(-1);
  entry.mutable_timestamp()->set_nanos(999'999'999);
  // Needs all of its digits to come back as the same float; the longitude below is the lowest
  // finite float, where rounding the text outwards could overflow to infinity.
  entry.mutable_display_settings()->set_pixel_ratio(1.2345678F);
  entry.mutable_location()->set_city_long(-3.4028235e38F);
  entry.set_managed_environment(true);
  entry.set_index(1);

  ApplicableOperation operation;
  operation.set_overrides_operation_id(-12);
  operation.add_parameters()->mutable_value()->set_integer_val(-7);
  // Selects the string array but adds no value. The selection itself has to survive, so the JSON
  // must hold the member with an empty list and not an empty object.
  operation.add_parameters()->mutable_value()->mutable_string_array_val();
  operation.mutable_updated_at()->set_seconds(1'714'979'289);

  // The element type is spelled out because the two addresses have different types and no common
  // list type could be deduced from them.
  for (const Message* message : std::initializer_list<const Message*>{&entry, &operation}) {
    auto json = to_json(*message);
    // Stops the test here on failure, since the next steps dereference the result.
    ASSERT_TRUE(json);
    // New() creates an empty message of the same concrete type and hands ownership to the caller,
    // so the unique_ptr has to take it.
    std::unique_ptr<Message> back(message->New());
    ASSERT_TRUE(from_json(*json, *back)) << *json;
    // Comparing serialized bytes covers all fields at once, including whether an optional field is
    // present and the exact bits of the floats, without naming them one by one.
    EXPECT_EQ(back->SerializeAsString(), message->SerializeAsString()) << *json;
  }
}

// A caller can keep using its message after a failed from_json, because nothing from the rejected
// text reaches it.
TEST(JsonCodec, LeavesTheTargetUntouchedOnFailure) {
  ApplicableOperation operation;
  operation.set_id(5);
  // The valid id comes before the unknown key, so 9 has already been read when the error occurs.
  // Reading straight into the target would leave 9 there and fail the last check.
  auto read = from_json(R"({"id":"9","bogus":1})", operation);
  ASSERT_FALSE(read);
  // Compares the bare message member, which has no line and column; those appear only in text().
  EXPECT_EQ(read.error().message,
            "unknown field `bogus`, expected one of `id`, `definition_id`, `definitionId`, "
            "`definition_name`, `definitionName`, `organization_id`, `organizationId`, "
            "`student_id`, `studentId`, `name`, `description`, `is_enabled`, `isEnabled`, "
            "`is_archived`, `isArchived`, `require_administrator`, `requireAdministrator`, "
            "`valid_from`, `validFrom`, `valid_to`, `validTo`, `created_at`, `createdAt`, "
            "`updated_at`, `updatedAt`, `parameters`, `overrides_operation_id`, "
            "`overridesOperationId`, `operation_platform`, `operationPlatform`");
  EXPECT_EQ(operation.id(), 5);
}

// The message reader has to consume exactly one value and leave the reader just behind its closing
// brace. If it read less or more, the next key would not be "after". The caller opens the outer
// object and reads the key before handing the reader over.
TEST(JsonCodec, ReadsAMessageInsideALargerText) {
  json::Reader reader(R"({"operation": {"id": "3"}, "after": true})");
  ASSERT_TRUE(reader.begin_object());
  ASSERT_EQ(reader.next_key().value(), "operation");
  ApplicableOperation operation;
  ASSERT_TRUE(read_json(reader, operation));
  EXPECT_EQ(operation.id(), 3);
  ASSERT_EQ(reader.next_key().value(), "after");
  EXPECT_TRUE(reader.read_bool().value());
}

// Reads an enum value as the whole document, without a message around it. The same two forms are
// accepted, code or exact name, and the result is the numeric code in either case.
TEST(JsonCodec, ReadsAClientEventOnItsOwn) {
  const auto& events = *event::log::v1::ClientEvent_descriptor();
  struct Case {
    std::string input;
    // Only the beginning of the result. The real error goes on to list the names of all events, so
    // these rows stop after the first one.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"20001", "20001"},
      {"\"CLIENT_EVENT_HAND_IN_ONLINE\"", "20301"},
      {"20003", "error: invalid value: integer `20003`, expected expected one of: [\"CLIENT_EVENT_UNSPECIFIED\""},
      {"null", "error: invalid type: null, expected expected one of: [\"CLIENT_EVENT_UNSPECIFIED\""},
  };
  for (const auto& c : cases) {
    // read_document runs the callback on a reader over the input, and the callback's result or
    // error becomes its own. The enum to check against is passed at run time as a descriptor.
    auto code = json::read_document(c.input, [&](json::Reader& r) { return read_enum_json(r, events); });
    const std::string result = code ? std::to_string(*code) : "error: " + code.error().text();
    // Cuts the result to the expected length before comparing. A result shorter than that is not
    // an error for substr; it just compares as different.
    EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace vk::protocol
