/*
 * Checks how a saved exam state becomes an answer file, and which error comes back when the state
 * does not read. The first three tests go through answer_file, which chains the qzsr reader, the
 * conversion and the JSON writer into one string, so a table row can expect either a file or a
 * message. Their states mostly start from two builders that a test then alters. The last test
 * skips the reader and hands the writer a record built in code.
 */
#include <gtest/gtest.h>

#include "exam_fixture.h"
#include "vornekal-models/qzr_deprecated.h"
#include "vornekal-models/qzsr.h"

namespace vk::models {
namespace {

using namespace vk::models::testing;

// The members stand in declaration order because values() writes them without keys. Swapping the
// first two here would exchange 42 and 9 in the array form.
Obj exam_record() {
  return {{"examId", "42"},
          {"studentId", "9"},
          {"textToSpeechAccessed", "true"},
          {"spellcheckAccessed", "false"},
          {"mp3Accessed", "true"},
          {"extendedTimeAccessed", "false"},
          {"immersiveReaderAccessed", "true"}};
}

// The exam record is nested as JSON text, not as a quoted string. currentQuestion stays last with
// a value free of commas, since one case below cuts the array form at its last comma.
Obj saved_state() {
  return {{"email", str("s@example.org")},
          {"examRecord", exam_record().text()},
          {"textual", "{}"},
          {"singleChoice", "{}"},
          {"multipleChoice", "{}"},
          {"wordGap", "{}"},
          {"logs", "null"},
          {"currentQuestion", "1"}};
}

// The answer file written for a saved state, or the reader's error message.
std::string answer_file(const std::string& state) {
  auto read = qzsr::read_qzsr(state);
  if (!read) return read.error().message;
  return qzr_deprecated::to_json(qzr_deprecated::from_saved_state(std::move(*read)));
}

// The file expected for an unchanged saved_state(): ids and flags come from exam_record(), and the
// keys are in alphabetical order. The comparison is on exact text, so a change in key order or
// spacing fails too.
constexpr std::string_view kEmptyFile =
    R"({"answers":[],"currentQuestion":1,"email":"s@example.org","examId":42,"extendedTimeAccessed":false,)"
    R"("firstName":"","immersiveReaderAccessed":true,"lastName":"","mp3Accessed":true,"spellcheckAccessed":false,)"
    R"("state":2,"studentId":9,"textToSpeechAccessed":true})";

TEST(AnswerFile, GoldenFile) {
  EXPECT_TRUE(
      matches_golden(answer_file(read_text(testdata("answer-files/saved-state.json"))), "answer-files/answer.qzr"));
}

TEST(AnswerFile, ReadingTheSavedState) {
  // The 13 characters replaced are exactly "studentId":9, so a longer id in the fixture needs a
  // new count.
  const std::string without_student =
      std::string(kEmptyFile).replace(std::string(kEmptyFile).find("\"studentId\":9"), 13, "\"studentId\":null");
  // An unknown key is skipped in the state and in the exam record but rejected in a singleChoice
  // answer. A missing or null studentId comes out as null. With several keys missing, the first in
  // declaration order is named, so email and not currentQuestion.
  const std::pair<std::string, std::string> cases[] = {
      {saved_state().text(), std::string(kEmptyFile)},
      {saved_state().drop("logs").text(), std::string(kEmptyFile)},
      {saved_state().set("logs", str("a log")).first("logs").add("unknown", "[{}]").text(), std::string(kEmptyFile)},
      {saved_state().values(), std::string(kEmptyFile)},
      {saved_state().set("examRecord", exam_record().drop("studentId").add("x", "1").text()).text(), without_student},
      {saved_state().set("examRecord", exam_record().set("studentId", "null").text()).text(), without_student},
      {saved_state().set("examRecord", exam_record().values()).text(), std::string(kEmptyFile)},
      // Ids past 2^53, as the frontend writes them, keep every digit.
      {saved_state()
           .set("examRecord",
                exam_record().set("examId", "9007199254740993").set("studentId", "-9223372036854775808").text())
           .text(),
       R"({"answers":[],"currentQuestion":1,"email":"s@example.org","examId":9007199254740993,)"
       R"("extendedTimeAccessed":false,"firstName":"","immersiveReaderAccessed":true,"lastName":"","mp3Accessed":true,)"
       R"("spellcheckAccessed":false,"state":2,"studentId":-9223372036854775808,"textToSpeechAccessed":true})"},
      {"[" + saved_state().values().substr(1, saved_state().values().rfind(',') - 1) + "]",
       "invalid length 7, expected struct Qzsr with 8 elements"},
      {saved_state().set("examRecord", "[42]").text(), "invalid length 1, expected struct ExamRecord with 7 elements"},
      {saved_state().set("examRecord", "1").text(), "invalid type: integer `1`, expected struct ExamRecord"},
      {"\"text\"", "invalid type: string \"text\", expected struct Qzsr"},
      {"not json", "expected ident"},
      {saved_state().text() + "{}", "trailing characters"},
      {saved_state().drop("email").drop("currentQuestion").text(), "missing field `email`"},
      {saved_state().add("wordGap", "{}").text(), "duplicate field `wordGap`"},
      {saved_state().set("currentQuestion", "-1").text(), "invalid value: integer `-1`, expected u32"},
      {saved_state().set("examRecord", exam_record().set("examId", str("42")).text()).text(),
       "invalid type: string \"42\", expected i64"},
      {saved_state().set("textual", R"({"abc":{}})").text(), "invalid type: string \"abc\", expected i64"},
      {saved_state().set("textual", R"({"99999999999999999999":{}})").text(),
       "invalid value: string \"99999999999999999999\", expected i64"},
      {saved_state().set("singleChoice", R"({"1":{"questionId":1,"colour":"red"}})").text(),
       "unknown field `colour`, expected one of `question_id`, `questionId`, `selected_option`, `selectedOption`, "
       "`updated_at`, `updatedAt`"},
  };
  for (const auto& [state, expected] : cases) EXPECT_EQ(answer_file(state), expected) << state;
}

TEST(AnswerFile, AnswersByKind) {
  // Textual key 5 holds questionId 7 and the file shows 7, so the id comes from the answer, not
  // from its key. The repeated wordGap key 3 leaves one answer, the later one with questionId 4.
  const std::string file = answer_file(
      saved_state()
          .set(
              "textual",
              R"({"5":{"questionId":7,"answerBlocks":[],"version":4},"6":{"questionId":6,"answerBlocks":[{"blockId":1,"type":0,"body":"b","wordCount":1}]}})")
          .set("singleChoice", R"({"1":{"questionId":1,"selectedOption":"3"}})")
          .set("multipleChoice", R"({"2":{"questionId":2}})")
          .set("wordGap", R"({"3":{"questionId":3,"gapEntries":[]},"3":{"questionId":4}})")
          .text());
  const std::string common = R"("at":"","attachments":[],"bookmarked":false,)";
  // The + 1 keeps the bracket that closes the answers and cuts off the rest of the file. Version 4
  // in the state still gives 2 here, and the selected option "3" becomes the number 3.
  EXPECT_EQ(
      file.substr(0, file.find("],\"currentQuestion\"") + 1),
      R"({"answers":[{"answerBlocks":[],)" + common +
          R"("data":"","hasAttachmentsChanged":false,"questionId":7,"type":0,"version":2},)"
          R"({"answerBlocks":[{"blockId":1,"body":"b","checkSpellingFunc":null,"checksum":null,"fileName":null,"fileUrl":null,)"
          R"("removeSpellcheckHighlightsFunc":null,"type":"html","wordCount":1}],)" +
          common +
          R"("data":"","hasAttachmentsChanged":false,"questionId":6,"type":0,"version":2},)"
          R"({"answerBlocks":null,)" +
          common +
          R"("data":3,"hasAttachmentsChanged":false,"questionId":1,"type":1,"version":2},)"
          R"({"answerBlocks":null,)" +
          common +
          R"("data":[],"hasAttachmentsChanged":false,"questionId":2,"type":2,"version":2},)"
          R"({"answerBlocks":null,)" +
          common + R"("data":[],"hasAttachmentsChanged":false,"questionId":4,"type":3,"version":2}])");
}

TEST(AnswerFile, AttachmentsAreWrittenWithEveryMember) {
  qzr_deprecated::QzrDeprecated file;
  qzr_deprecated::Answer answer;
  answer.attachments.push_back({.exam_id = 4294967295, .file_name = "a\x01.png", .index = 1, .title = "T", .type = 3});
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes out intact only if it
  // stays an integer throughout.
  answer.data = qzr_deprecated::Data(std::vector<std::int64_t>{-1, 9007199254740993});
  file.answers.push_back(answer);
  const std::string text = qzr_deprecated::to_json(file);
  EXPECT_EQ(
      text.substr(0, text.find(",\"currentQuestion\"")),
      R"({"answers":[{"answerBlocks":null,"at":"","attachments":[{"examId":4294967295,"fileData":null,)"
      R"("fileName":"a\u0001.png","index":1,"questionId":0,"stringData":null,"studentId":0,"title":"T","type":3}],)"
      R"("bookmarked":false,"data":[-1,9007199254740993],"hasAttachmentsChanged":false,"questionId":0,"type":0,)"
      R"("version":0}])");
}

}  // namespace
}  // namespace vk::models
