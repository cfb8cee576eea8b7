/*
 * Pins down which exam files the reader accepts and the exact message it gives for the others.
 * Small helpers wrap one altered record in the records around it, up to a whole file, and outcome
 * turns the read into a message that is empty on success. Most tests are tables of document and
 * expected message run through that path. The others look at the parsed values, where an absent
 * optional must stay distinct from an empty list, or at the error position and the setting codes.
 */
#include "vornekal-models/qze_deprecated.h"

#include <gtest/gtest.h>

#include "exam_fixture.h"

namespace vk::models::qze_deprecated {
namespace {

using namespace vk::models::testing;

// The helpers nest: a resource goes into a question, a question into an exam and an exam into a
// file. Everything around the altered record is valid, so an error can only come from that record.
std::string with_exam(const Obj& exam) { return file_of({exam.text()}); }
std::string with_question(const Obj& q) { return with_exam(exam().set("questions", array({q.text()}))); }
std::string with_tool(const Obj& t) { return with_exam(exam().set("externalTools", array({t.text()}))); }
// The resource comes as text, unlike the question and the tool above, so that a test can pass
// either its object or its array form.
std::string with_resource(const std::string& r) { return with_question(question().set("onlineResources", array({r}))); }

// A tool with all twelve fields, in declaration order (alphabetical by key).
Obj full_tool() {
  // tool() holds nine members and set() appends the other three at the end. Each first() then
  // moves one member to the front, so the calls run from the last key to the first: title is moved
  // first and ends up last, description is moved last and ends up first. A new field needs its
  // call at the matching place in this reversed alphabet, or values() puts it in the wrong
  // position.
  return tool()
      .set("domainUrls", "null")
      .set("partialDomainAccessUrls", "[]")
      .set("singlePageUrls", "null")
      .first("title")
      .first("singlePageUrls")
      .first("requiredPermissionsIsEditable")
      .first("requiredPermissions")
      .first("partialDomainAccessUrls")
      .first("organizationId")
      .first("logo")
      .first("landingPageUrl")
      .first("landingPageIsEditable")
      .first("id")
      .first("domainUrls")
      .first("description");
}

std::string with_tool_values(const std::string& values) {
  // Takes the tool as ready text because with_tool can only write the object form.
  return with_exam(exam().set("externalTools", array({values})));
}

// An array form without its last value.
std::string without_last(const std::string& values) { return values.substr(0, values.rfind(',')) + "]"; }

// The error message without its position, or "" when the file reads.
std::string outcome(const std::string& document) {
  auto read = read_qze_deprecated(document);
  // A case that expects "" therefore states that the document must read without an error.
  return read ? "" : read.error().message;
}

TEST(SettingCodes, ConvertTheListedCodesOnly) {
  // Probes both ends of the valid codes and the first one beyond. For QzExamStatus with 6, codes 0
  // and 5 must decode and 6 must give "Invalid value for QzExamStatus: 6". When an enum gains a
  // code, the number passed below has to grow with it.
  const auto check = [](auto decode, std::uint8_t first_invalid, std::string_view failure) {
    EXPECT_TRUE(decode(0).has_value());
    EXPECT_TRUE(decode(first_invalid - 1).has_value());
    EXPECT_EQ(decode(first_invalid).error(), std::string(failure) + std::to_string(first_invalid));
  };
  check(from_code<QzDurationSetting>, 3, "Invalid value for QzDurationSetting: ");
  check(from_code<QzExamStatus>, 6, "Invalid value for QzExamStatus: ");
  check(from_code<QzAccessibilitySetting>, 3, "Invalid value for QzAccessibilitySetting: ");
  check(from_code<QzGradingType>, 2, "Invalid value for QzGradingType: ");
  check(from_code<QzQuestionType>, 4, "Invalid value for QzQuestionType: ");
  check(from_code<MatchingType>, 3, "Invalid value for MatchingType: ");
  check(from_code<QzCapSetting>, 3, "Invalid value for QzCapSetting: ");
}

TEST(ExamFile, WholeFileRules) {
  // Whitespace around the document is accepted, but a byte order mark is not. The top level
  // follows the same rules as the records: it may be an object or an array of its two values,
  // unknown keys are skipped whatever they hold, and a repeated key is an error. The summary ids
  // mark the u32 limit, where 4294967295 reads and 4294967296 does not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF" + file_of({}), "expected value"},
      {" \n" + file_of({}) + " \r\n", ""},
      {file_of({}) + " x", "trailing characters"},
      {"null", "invalid type: null, expected struct QzeDeprecated"},
      {"[[],[]]", ""},
      {"[[]]", "invalid length 1, expected struct QzeDeprecated with 2 elements"},
      {R"({"exams":[]})", "missing field `examList`"},
      {R"({"examList":[],"exams":[],"exams":[]})", "duplicate field `exams`"},
      {R"({"examList":[{"about":"","id":4294967295,"openBook":true,"title":"T"}],"exams":[]})", ""},
      {R"({"examList":[{"about":"","id":4294967296,"openBook":true,"title":"T"}],"exams":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"examList":[],"exams":[],"future":{"a":[1,{"b":null}],"c":"d"}})", ""},
  };
  // The document is printed on a mismatch, as the rows have no names to tell them apart.
  for (const auto& [document, error] : cases) EXPECT_EQ(outcome(document), error) << document;
}

TEST(ExamFile, ErrorsEndWithTheirPosition) {
  // Lines and columns count from 1. In the second line the leading space is column 1, the key with
  // its quotes takes 2 to 8, the colon 9 and the next space 10, so the 5 stands at column 11.
  auto read = read_qze_deprecated("{\"examList\": [],\n \"exams\": 5}");
  ASSERT_FALSE(read);
  // text() includes the position, while the message used by outcome leaves it out.
  EXPECT_EQ(read.error().text(), "invalid type: integer `5`, expected a sequence at line 2 column 11");
}

TEST(ExamRecord, ReadingRules) {
  // A duplicate is reported as soon as it is met, and a missing key only once the object has
  // ended, so the row without about but with a second open names open. A setting code passes two
  // checks: usbAudioSetting 256 already fails to fit u8, while examStatus 6 fits and is then
  // refused as an unlisted code. Whole numbers written as 1.0 are not taken as integers. Keys are
  // case-sensitive, so aboutHtml counts as unknown and aboutHTML as missing.
  const std::pair<std::string, std::string> cases[] = {
      {with_exam(exam()), ""},
      {file_of({exam().values()}), ""},
      {with_exam(exam()
                     .drop("defaultFontSize")
                     .drop("examType")
                     .drop("externalToolSettings")
                     .drop("gradingMatrix")
                     .drop("lockedFontSize")),
       ""},
      {with_exam(exam().drop("about").drop("userId")), "missing field `about`"},
      {with_exam(exam().drop("about").add("open", "true")), "duplicate field `open`"},
      {with_exam(exam().drop("questions")), "missing field `questions`"},
      {with_exam(exam().drop("aboutHTML").set("aboutHtml", str(""))), "missing field `aboutHTML`"},
      {with_exam(exam().set("title", "null")), "invalid type: null, expected a string"},
      {with_exam(exam().set("externalTools", "null")), "invalid type: null, expected a sequence"},
      {with_exam(exam().set("id", "4294967296").set("organizationId", "4294967296")), ""},
      {with_exam(exam().set("userId", "-1")), "invalid value: integer `-1`, expected u32"},
      {with_exam(exam().set("duration", "18446744073709551615")), ""},
      {with_exam(exam().set("duration", "-1")), "invalid value: integer `-1`, expected u64"},
      {with_exam(exam().set("duration", "1.5")), "invalid type: floating point `1.5`, expected u64"},
      {with_exam(exam().set("examStatus", "5")), ""},
      {with_exam(exam().set("examStatus", "6")), "Invalid value for QzExamStatus: 6"},
      {with_exam(exam().set("gradingType", "2")), "Invalid value for QzGradingType: 2"},
      {with_exam(exam().set("usbAudioSetting", "256")), "invalid value: integer `256`, expected u8"},
      {with_exam(exam().set("spellcheckSetting", "-1")), "invalid value: integer `-1`, expected u8"},
      {with_exam(exam().set("durationSetting", "1.0")), "invalid type: floating point `1.0`, expected u8"},
      {with_exam(exam().set("gradingMatrix", str("none"))),
       "invalid type: string \"none\", expected struct GradingMatrix"},
      {with_exam(exam().first("userId").add("Title", "[{\"deep\":[[[]]]}]")), ""},
  };
  for (const auto& [document, error] : cases) EXPECT_EQ(outcome(document), error) << document;
}

TEST(ExamRecord, ArrayFormNeedsEveryValue) {
  const std::string values = exam().values();
  // Dropping the last character removes the closing bracket, so that something can be put in
  // before a new one.
  const std::string with_extra = values.substr(0, values.size() - 1) + ",0]";
  const std::string with_trailing_comma = values.substr(0, values.size() - 1) + ",]";
  // Too few values are reported by count, but a surplus value is not: the reader stops after the
  // 62nd and finds something other than the closing bracket. The array form has no way to leave
  // out an optional field, which must be given as null.
  EXPECT_EQ(outcome(file_of({without_last(values)})), "invalid length 61, expected struct QzExam with 62 elements");
  EXPECT_EQ(outcome(file_of({with_extra})), "trailing characters");
  EXPECT_EQ(outcome(file_of({with_trailing_comma})), "trailing comma");
}

TEST(ExamRecord, OptionalFieldsAreNoneWhenAbsentOrNullAndEmptyListsStayLists) {
  // Two optional keys are dropped here, while the fixture writes the other three as null, so both
  // ways of giving no value are covered.
  auto absent = read_qze_deprecated(with_exam(exam().drop("externalToolSettings").drop("gradingMatrix")));
  ASSERT_TRUE(absent);
  const QzExam& a = absent->exams.at(0);
  EXPECT_FALSE(a.default_font_size || a.exam_type || a.external_tool_settings || a.grading_matrix ||
               a.locked_font_size);

  auto empty = read_qze_deprecated(with_exam(exam().set("externalToolSettings", "[]").set("lockedFontSize", "true")));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->exams.at(0).external_tool_settings);
  EXPECT_TRUE(empty->exams.at(0).external_tool_settings->empty());
  // Comparing the optional itself with true fails both when it is empty and when it holds false.
  EXPECT_EQ(empty->exams.at(0).locked_font_size, true);
}

TEST(QuestionRecord, ReadingRules) {
  // The integer widths differ by field: capValue is an i32 and refuses 2147483648, which
  // alternativeChoiceLimit accepts. A key given first as null still counts as seen, so the second
  // capValue is a duplicate. For an alternative in array form, three values are an invalid length
  // and five are trailing characters. The last row has a valid question before the faulty one, so
  // an error in a later list element also fails the file.
  const std::pair<std::string, std::string> cases[] = {
      {with_question(question()), ""},
      {with_question(question().drop("id").drop("title")), "missing field `id`"},
      {with_question(question().drop("title").add("notes", str("again"))), "duplicate field `notes`"},
      {with_question(question().set("capValue", "null").add("capValue", "5")), "duplicate field `capValue`"},
      {with_question(question().drop("bodyHTML").set("bodyHtml", str(""))), "missing field `bodyHTML`"},
      {with_question(question().set("images", "null")), "invalid type: null, expected a sequence"},
      {with_question(question().set("id", "10.0")), "invalid type: floating point `10.0`, expected i64"},
      {with_question(question().set("id", str("10"))), "invalid type: string \"10\", expected i64"},
      {with_question(question().set("maxScore", str("1"))), "invalid type: string \"1\", expected f64"},
      {with_question(question().set("matrixAbilityMask", "[4294967295]")), ""},
      {with_question(question().set("matrixAbilityMask", "[-1]")), "invalid value: integer `-1`, expected u32"},
      {with_question(question().set("capSetting", "256")), "invalid value: integer `256`, expected u8"},
      {with_question(question().set("capSetting", "3")), "Invalid value for QzCapSetting: 3"},
      {with_question(question().set("type", "4")), "Invalid value for QzQuestionType: 4"},
      {with_question(question().set("type", str("textual"))), "invalid type: string \"textual\", expected u8"},
      {with_question(question().set("capValue", "2147483648")), "invalid value: integer `2147483648`, expected i32"},
      {with_question(question().set("alternativeChoiceLimit", "2147483648")), ""},
      {with_question(question().set("alternatives", array({alternative().values()}))), ""},
      {with_question(question().set("alternatives", "[[1,\"a\",\"b\"]]")),
       "invalid length 3, expected struct QzAlternative with 4 elements"},
      {with_question(question().set("alternatives", "[[1,\"a\",\"b\",true,0]]")), "trailing characters"},
      {with_question(question().set("blanks", R"([{"guid":"g","validations":[]}])")), ""},
      {with_question(question().set("blanks", R"([{"guid":"g"}])")), "missing field `validations`"},
      {with_question(question().set(
           "blanks", R"([{"guid":"g","validations":[{"matchingType":3,"phrase":"p","caseSensitive":true}]}])")),
       "Invalid value for MatchingType: 3"},
      {with_exam(exam().set("questions", "[null]")), "invalid type: null, expected struct QzQuestion"},
      {with_exam(exam().set("questions", array({question().text(), question().set("notes", "1").text()}))),
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [document, error] : cases) EXPECT_EQ(outcome(document), error) << document;
}

TEST(QuestionRecord, OptionalFieldsAreNoneNotEmpty) {
  auto bare = read_qze_deprecated(with_question(question()));
  ASSERT_TRUE(bare);
  const QzQuestion& q = bare->exams.at(0).questions.at(0);
  EXPECT_FALSE(q.cap_setting || q.cap_value || q.keywords || q.online_resources || q.alternatives ||
               q.is_alternative_choice_limit_enabled || q.alternative_choice_limit || q.blanks);
  // The fixture writes maxScore as the integer 1, which a floating point field accepts.
  EXPECT_EQ(q.max_score, 1.0);

  // An empty list and null must give different results: alternatives holds a list without
  // elements, and keywords holds nothing.
  auto given = read_qze_deprecated(with_question(question().set("alternatives", "[]").set("keywords", "null")));
  ASSERT_TRUE(given);
  const QzQuestion& g = given->exams.at(0).questions.at(0);
  ASSERT_TRUE(g.alternatives);
  EXPECT_TRUE(g.alternatives->empty());
  EXPECT_FALSE(g.keywords);
}

TEST(OnlineResource, NamedEnums) {
  // An enum may be written as its name or as an object with that name as the only key and null as
  // its value. {"pdf":1} therefore fails on the value, and a second key fails after the first has
  // been read. Names must match in case, and a number or a bare null is no name at all, which
  // gives "expected value" instead of a list of variants.
  const std::pair<std::string, std::string> cases[] = {
      {resource().text(), ""},
      {resource().set("type", R"({"pdf":null})").text(), ""},
      {resource().set("type", str("PDF")).text(),
       "unknown variant `PDF`, expected one of `url`, `youtube`, `audio`, `pdf`"},
      {resource().set("type", "3").text(), "expected value"},
      {resource().set("type", "null").text(), "expected value"},
      {resource().set("type", R"({"pdf":1})").text(), "invalid type: integer `1`, expected unit"},
      {resource().set("type", R"({"pdf":null,"url":null})").text(), "expected value"},
      {resource().set("type", R"({"nope":null})").text(),
       "unknown variant `nope`, expected one of `url`, `youtube`, `audio`, `pdf`"},
      {resource().set("navigationRestriction", str("partial")).text(),
       "unknown variant `partial`, expected one of `singlePage`, `domain`, `partialAccess`, `cloudDocument`"},
      {resource().values(), ""},
  };
  for (const auto& [value, error] : cases) EXPECT_EQ(outcome(with_resource(value)), error) << value;

  // The table shows only that a name is accepted; here the names must also lead to the right
  // enumerators.
  auto read = read_qze_deprecated(
      with_resource(resource().set("type", str("pdf")).set("navigationRestriction", str("partialAccess")).text()));
  ASSERT_TRUE(read);
  const auto& r = read->exams.at(0).questions.at(0).online_resources->at(0);
  EXPECT_EQ(r.type, QzOnlineResourceType::Pdf);
  EXPECT_EQ(r.navigation_restriction, QzNavigationRestriction::PartialAccess);
}

TEST(ToolsAndMatrix, ReadingRules) {
  const std::string settings = tool_settings().text();
  // The same key can have another type in another record: requiredPermissions takes -1 in a tool,
  // where it is an i32, but not in the tool settings, where it is a u32. The matrix likewise
  // limits organizationId to u32, although the exam accepts 4294967296 for its own. The criterion
  // [9,9,"any"] reads while grades and abilities are empty, so the reader does not check that its
  // ids exist.
  const std::pair<std::string, std::string> cases[] = {
      {with_tool(tool()), ""},
      {with_tool(tool().set("domainUrls", "null").set("singlePageUrls", "[]")), ""},
      {with_tool(tool().drop("logo")), "missing field `logo`"},
      {with_tool(tool().drop("title").drop("description")), "missing field `description`"},
      {with_tool(tool().set("requiredPermissions", "-1")), ""},
      {with_tool(tool().set("requiredPermissions", "2147483648")), "invalid value: integer `2147483648`, expected i32"},
      {with_tool(tool().drop("landingPageIsEditable").set("landingPageEditable", "true")),
       "missing field `landingPageIsEditable`"},
      {with_tool_values(full_tool().values()), ""},
      {with_tool_values(without_last(full_tool().values())),
       "invalid length 11, expected struct QzExternalTool with 12 elements"},
      {with_exam(exam().set("externalToolSettings", array({settings}))), ""},
      {with_exam(exam().set("externalToolSettings", array({tool_settings().set("requiredPermissions", "-1").text()}))),
       "invalid value: integer `-1`, expected u32"},
      {with_exam(exam().set("externalToolSettings", array({tool_settings().add("title", str("again")).text()}))),
       "duplicate field `title`"},
      {with_exam(exam().set("gradingMatrix", matrix().text())), ""},
      {with_exam(exam().set("gradingMatrix", matrix().set("criteria", R"([{"gradeId":9,"abilityId":9}])").text())),
       "missing field `description`"},
      {with_exam(exam().set("gradingMatrix", matrix().set("criteria", R"([[9,9,"any"]])").text())), ""},
      {with_exam(exam().set("gradingMatrix", matrix().set("grades", R"([[1]])").text())),
       "invalid length 1, expected struct MatrixGrade with 2 elements"},
      {with_exam(exam().set("gradingMatrix", matrix().set("abilities", R"([[1]])").text())),
       "invalid length 1, expected struct MatrixAbility with 2 elements"},
      {with_exam(exam().set("gradingMatrix", matrix().set("organizationId", "4294967296").text())),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& [document, error] : cases) EXPECT_EQ(outcome(document), error) << document;
}

TEST(ExamFile, AFailureDeepInTheLastExamDiscardsEverything) {
  const std::string good = exam().text();
  // The 7 stands in the second question of the second exam, after a complete exam and a complete
  // question. The read still yields only the error, so a caller gets no partial list of exams.
  const std::string bad =
      exam().set("questions", array({question().text(), question().set("blanks", "[7]").text()})).text();
  EXPECT_EQ(outcome(file_of({good, bad})), "invalid type: integer `7`, expected struct Blank");
}

}  // namespace
}  // namespace vk::models::qze_deprecated
