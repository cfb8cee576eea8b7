/*
 * Checks that exams in the deprecated format are converted into the current record and written as
 * the expected JSON. Input is built as text from the fixture's objects, then goes through
 * read_qze_deprecated, from_deprecated and to_json in that order, each step consuming the success
 * value of the one before. Most tests go through convert, which expects all three steps to
 * succeed; tests of a failure or of the golden file spell the steps out. Because the parsed JSON
 * is an ordered_json, comparisons of dump() also pin the order of the keys.
 */
#include "vornekal-models/qze.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exam_fixture.h"

namespace vk::models::qze {
namespace {

using namespace vk::models::testing;
using json = nlohmann::ordered_json;

// The current exam record of a file holding the given exam, as parsed JSON.
json convert(const Obj& exam) {
  auto file = qze_deprecated::read_qze_deprecated(file_of({exam.text()}));
  // The streamed error text is evaluated only when the expectation fails, so error() is not called
  // on a successful result. EXPECT is used because ASSERT expands to a bare return, which a
  // function returning a value cannot contain.
  EXPECT_TRUE(file) << file.error().text();
  auto qze = from_deprecated(std::move(*file));
  EXPECT_TRUE(qze);
  auto text = to_json(*qze);
  EXPECT_TRUE(text) << text.error().message();
  return json::parse(*text);
}

// Converts the fixture's exam with its question list replaced by these, in the given order.
json with_questions(const std::vector<Obj>& questions) {
  std::vector<std::string> texts;
  for (const auto& q : questions) texts.push_back(q.text());
  return convert(exam().set("questions", array(texts)));
}

TEST(QzeConversion, GoldenFile) {
  const std::string file = read_text(testdata("exam-files/exam.qze"));
  auto read = qze_deprecated::read_qze_deprecated(file);
  ASSERT_TRUE(read) << read.error().text();
  auto qze = from_deprecated(std::move(*read));
  ASSERT_TRUE(qze);
  auto text = to_json(*qze);
  ASSERT_TRUE(text);
  EXPECT_TRUE(matches_golden(*text, "exam-files/exam.qze.json"));
}

// A default-constructed file holds no exam, and the failure must come from the conversion itself,
// before anything is written.
TEST(QzeConversion, AFileWithoutExamsFails) {
  auto qze = from_deprecated(qze_deprecated::QzeDeprecated{});
  ASSERT_FALSE(qze);
  EXPECT_EQ(qze.error().message(), "no exam found inside QzeDeprecated");
}

TEST(QzeConversion, AnExamWithoutQuestionsHasEmptyParts) {
  const json qze = convert(exam());
  // Every kind keeps its key even when empty, so a reader finds an empty object rather than a
  // missing one.
  EXPECT_EQ(qze["questions"].dump(), R"({"order":[],"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}})");
  EXPECT_EQ(qze["answers"].dump(), R"({"textual":{},"singleChoice":{},"multipleChoice":{},"wordGap":{}})");
  EXPECT_EQ(qze["questionImages"].dump(), "{}");
  EXPECT_EQ(qze["examDetails"]["studentId"], "0");
  EXPECT_EQ(qze["examDetails"]["examId"], "42");
  EXPECT_EQ(qze["examDetails"]["orgId"], "7");
  EXPECT_EQ(qze["examDetailsSettings"]["extendedTimeSetting"], 0);
  EXPECT_EQ(qze["examDetailsSettings"]["extendedTimePercent"], "0");
}

TEST(QzeConversion, DurationsDatesAndCodes) {
  // Nanoseconds become seconds with a trailing "s": 1'500'000'000 gives "1.500s" with three
  // decimals, while whole seconds have no fraction.
  const std::pair<std::uint64_t, std::string> durations[] = {
      {5'400'000'000'000, "5400s"}, {1'500'000'000, "1.500s"}, {0, "0s"}};
  for (const auto& [nanos, text] : durations) {
    EXPECT_EQ(convert(exam().set("duration", std::to_string(nanos)))["examDetails"]["duration"], text);
  }

  // Offsets are normalised to UTC, so 10:00 at +02:00 is written as 08:00. Empty or unparsable
  // text gives the epoch instead of failing the conversion.
  const std::pair<std::string, std::string> dates[] = {
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00+00:00"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00+00:00"},
      {"", "1970-01-01T00:00:00+00:00"},
      {"tomorrow", "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [text, written] : dates) {
    const json qze = convert(exam().set("start", str(text)).set("studentStartTime", str(text)));
    EXPECT_EQ(qze["examDetails"]["startTime"], written) << text;
    EXPECT_EQ(qze["examDetails"]["studentStartTime"], written) << text;
    EXPECT_EQ(qze["examDetailsSettings"]["confirmedStartTime"], written) << text;
  }

  // Indexed by the old status code: 0 becomes 3, 1 becomes 2, 2 becomes 4, 3 becomes 5, and both 4
  // and 5 become 0.
  const int statuses[] = {3, 2, 4, 5, 0, 0};
  for (int code = 0; code < 6; ++code) {
    EXPECT_EQ(convert(exam().set("examStatus", std::to_string(code)))["examDetails"]["status"], statuses[code]);
  }
  // Codes shift up by one, so 0 is written as 1 and 2 as 3.
  for (int code = 0; code < 3; ++code) {
    EXPECT_EQ(convert(exam().set("durationSetting", std::to_string(code)))["examDetails"]["durationSetting"], code + 1);
  }
}

TEST(QzeConversion, QuestionsByKind) {
  const json qze = with_questions({
      question().set("id", "1"),
      question()
          .set("id", "2")
          .set("capSetting", "2")
          .set("capValue", "500")
          .set("editorVersion", "4")
          .set("alternatives", array({alternative().text()})),
      question().set("id", "3").set("type", "1"),
      question()
          .set("id", "4")
          .set("type", "2")
          .set("isAlternativeChoiceLimitEnabled", "false")
          .set("alternativeChoiceLimit", "3"),
      question().set("id", "5").set("type", "2"),
      question().set("id", "-5").set("type", "3").set("images", array({str("a.png")})),
  });
  const json& q = qze["questions"];
  EXPECT_EQ(q["textual"]["1"]["limit"], 0);
  EXPECT_EQ(q["textual"]["1"]["limitValue"], 0);
  // The cap setting shifts by one (2 becomes 3), but its value, 500, is carried over unchanged.
  EXPECT_EQ(q["textual"]["2"]["limit"], 3);
  EXPECT_EQ(q["textual"]["2"]["limitValue"], 500);
  // The alternative given to this textual question is dropped. Absence is tested with contains
  // because operator[] on a const json requires the key to exist.
  EXPECT_FALSE(q["textual"]["2"].contains("options"));
  EXPECT_EQ(q["singleChoice"]["3"]["options"], json::array());
  // The limit of 3 is written even though the question's isAlternativeChoiceLimitEnabled is false.
  EXPECT_EQ(q["multipleChoice"]["4"]["maxSelections"], "3");
  EXPECT_EQ(q["multipleChoice"]["5"]["maxSelections"], "0");
  EXPECT_EQ(q["wordGap"]["-5"]["questionBase"]["questionId"], "-5");
  // The order list follows the file, and its types are one above the old codes: type 1 gives 2,
  // type 3 gives 4.
  EXPECT_EQ(
      q["order"].dump(),
      R"([{"questionId":"1","questionType":1},{"questionId":"2","questionType":1},{"questionId":"3","questionType":2},)"
      R"({"questionId":"4","questionType":3},{"questionId":"5","questionType":3},{"questionId":"-5","questionType":4}])");

  const json& a = qze["answers"];
  // An unanswered textual question still gets one empty block, and its version comes from the
  // question's editorVersion.
  EXPECT_EQ(a["textual"]["2"].dump(),
            R"({"questionId":"2","answerBlocks":[{"blockId":0,"type":1,"body":"","wordCount":0}],"version":4})");
  EXPECT_EQ(a["singleChoice"]["3"].dump(), R"({"questionId":"3","selectedOption":"0"})");
  EXPECT_EQ(a["multipleChoice"]["4"].dump(), R"({"questionId":"4","selectedOptions":[]})");
  EXPECT_EQ(a["wordGap"]["-5"].dump(), R"({"questionId":"-5","gapEntries":[]})");
  // Unlike the order list, these keys are sorted as strings, so "-5" comes first although its
  // question is last. Questions without images get an empty list.
  EXPECT_EQ(qze["questionImages"].dump(), R"({"-5":["a.png"],"1":[],"2":[],"3":[],"4":[],"5":[]})");
}

// Replacement happens within one map. The two questions differ in kind, so both stay in their own
// maps and both appear in the order list, but the image map is shared by all kinds: the second
// question's empty list replaces the first one's ["1"].
TEST(QzeConversion, ALaterQuestionWithTheSameIdReplacesTheEarlierInTheMaps) {
  const json qze = with_questions(
      {question().set("id", "8").set("title", str("first")).set("images", array({str("1")})),
       question().set("id", "8").set("type", "1").set("title", str("second"))});
  EXPECT_EQ(qze["questions"]["order"].size(), 2u);
  EXPECT_EQ(qze["questions"]["textual"]["8"]["questionBase"]["title"], "first");
  EXPECT_EQ(qze["questions"]["singleChoice"]["8"]["questionBase"]["title"], "second");
  EXPECT_EQ(qze["questionImages"]["8"], json::array());
}

TEST(QzeConversion, ToolsAndResources) {
  const json qze = convert(
      exam()
          .set("externalTools", array({tool().text()}))
          .set("questions",
               array({question()
                          .set("onlineResources", array({resource()
                                                             .set("type", str("pdf"))
                                                             .set("navigationRestriction", str("partialAccess"))
                                                             .text()}))
                          .text()})));
  EXPECT_EQ(
      qze["examDetails"]["externalTools"][0].dump(),
      R"({"id":"3","organizationId":"7","title":"Calculator","description":"A calculator","logo":"calc.png",)"
      R"("landingPageUrl":"https://calc.example/","landingPageEditable":false,"singlePageUrls":[],)"
      R"("partialDomainAccessUrls":[],"domainUrls":[],"requiredPermissions":0,"requiredPermissionsEditable":false})");
  // Resource type and restriction are given as words and written as numbers: "pdf" becomes 4 and
  // "partialAccess" becomes 0.
  EXPECT_EQ(qze["questions"]["textual"]["1"]["questionBase"]["onlineResources"][0].dump(),
            R"({"type":4,"url":"https://example.org/","title":"Docs","navigationRestriction":0})");
}

// Reading and converting both accept the value 4; only to_json refuses it, which the two
// ASSERT_TRUE checks before it pin down.
TEST(QzeConversion, AToolPermissionOutsideTheProtocolFailsTheWrite) {
  auto file = qze_deprecated::read_qze_deprecated(
      file_of({exam().set("externalTools", array({tool().set("requiredPermissions", "4").text()})).text()}));
  ASSERT_TRUE(file);
  auto qze = from_deprecated(std::move(*file));
  ASSERT_TRUE(qze);
  auto text = to_json(*qze);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "Invalid variant 4");
}

}  // namespace
}  // namespace vk::models::qze
