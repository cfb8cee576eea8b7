// Reading a 20 MB exam file strictly into its records, beside nlohmann-json parsing the same
// text into its DOM, and the whole way the disk plugin goes (strict read, conversion, JSON text
// of the current exam record). The sides alternate round by round; prints the medians and ratios.

#include <fmt/format.h>

#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_ratios/interleaved.h"
#include "vornekal-models/qze.h"
#include "vornekal-models/qze_deprecated.h"

namespace {

// 20 * 1,048,576 = 20,971,520 bytes. The limit is held against the question text alone, so the
// finished file is a little larger.
constexpr std::size_t kTargetSize = 20u << 20;

// One question of each kind in turn, with the text a real exam carries: HTML bodies, options,
// gaps with their phrases, online resources and images.
std::string question(std::size_t i) {
  // The remainder doubles as the file's type code, so it has to stay within 0 to 3 for the strict
  // reader. For i = 6 the question has type 2, id 6 and maxScore 7.
  const int type = static_cast<int>(i % 4);
  // Doubled braces are fmt's escape for a literal brace. The object stays open here so that the
  // keys of its kind can follow; the return closes it.
  std::string q = fmt::format(
      R"({{"about":"Question {0} about","bodyHTML":"<p>Explain in your own words what happens in step {0}, and why. )"
      R"(Use the <b>figures</b> and the <i>table</i> below.</p><ul><li>first point</li><li>second point</li></ul>",)"
      R"("editorVersion":2,"id":{0},"images":["figure-{0}.png","table-{0}.png"],"matrixAbilityMask":[1,2,3],)"
      R"("maxScore":{1},"notes":"","title":"Question {0}","type":{2},)"
      R"("onlineResources":[{{"title":"Reference","url":"https://ref.example/{0}","type":"pdf","navigationRestriction":"domain"}}])",
      i, 1 + i % 10, type);
  if (type == 0) q += R"(,"capSetting":1,"capValue":400,"keywords":["energy","cell","membrane"])";
  if (type == 1 || type == 2) {
    q += R"(,"alternatives":[)";
    for (int a = 1; a <= 4; ++a) {
      // The backslashes stay in the raw string, so each title carries JSON escapes that both
      // parsers have to decode. Alternative 2 is the right one.
      q += fmt::format(R"({}{{"id":{},"title":"Alternative {} \"quoted\"","about":"","right":{}}})", a > 1 ? "," : "",
                       a, a, a == 2 ? "true" : "false");
    }
    q += ']';
  }
  if (type == 2) q += R"(,"isAlternativeChoiceLimitEnabled":true,"alternativeChoiceLimit":2)";
  if (type == 3) {
    // Appended without fmt, so these braces are single.
    q += R"(,"blanks":[{"guid":"6f1c2a4e-0b7d-4c55-9a0e-1d2f3a4b5c6d","validations":[)"
         R"({"matchingType":1,"phrase":"photosynthesis","caseSensitive":false},)"
         R"({"matchingType":2,"phrase":"photo synthesis","caseSensitive":true}]}])";
  }
  return q + '}';
}

// Built once, on the first call, and kept until the program ends. Later calls return the same
// text, so building it is no part of a measured call after that.
const std::string& exam_file() {
  static const std::string text = [] {
    std::string questions;
    // The size is tested before each question is added, so the text passes the target by at most
    // one question and its comma. Ids count up from 0 without repeats, so the conversion replaces
    // no map entry.
    for (std::size_t i = 0; questions.size() < kTargetSize; ++i) {
      if (i > 0) questions += ',';
      questions += question(i);
    }
    // The reader fails on an absent required key, so every non-optional field of the exam has to
    // appear here. The duration of 5,400,000,000,000 ns is 90 minutes.
    return fmt::format(
        R"({{"examList":[{{"about":"","id":1,"openBook":false,"title":"Large"}}],"exams":[{{"about":"","aboutHTML":"",)"
        R"("allowExternalPaste":false,"ancestor":0,"anonymous":false,"at":"","blank":false,"courseId":0,"created":"",)"
        R"("cs":"","currentQuestion":0,"deleted":false,"duration":5400000000000,"durationSetting":1,"editorVersion":2,)"
        R"("encryptionKey":"","examStatus":0,"externalTools":[],"finalHandInCount":0,"gradedHandInCount":0,)"
        R"("gradingMatrixId":0,"gradingType":0,"groupId":0,"id":1,"immersiveReaderAllowed":false,)"
        R"("immersiveReaderSetting":0,"importedFromQTI":false,"isArchived":false,"isDemo":false,"isGraded":false,)"
        R"("isPlanned":false,"isQuestionsLoaded":true,"lastOfflineDownload":"","lockedQuestionSequence":false,)"
        R"("modified":"","open":true,"openBook":false,"organizationId":7,"parent":0,"publishedParts":0,)"
        R"("questions":[{}],"randomizedAlternatives":false,"randomizedQuestions":false,)"
        R"("remoteProctoringEnabled":false,"rightToLeft":false,"spellcheckAllowed":true,"spellcheckSetting":0,)"
        R"("start":"2024-05-01T08:00:00Z","stop":"","studentStartTime":"2024-05-01T08:00:00Z","subject":"",)"
        R"("textToSpeechAllowed":false,"textToSpeechSetting":0,"title":"Large","usbAudioAllowed":false,)"
        R"("usbAudioSetting":0,"userId":0}}]}})",
        questions);
  }();
  return text;
}

// The records are destroyed before the function returns, so one call covers freeing them as well
// as reading them.
void strict_read() {
  auto file = vk::models::qze_deprecated::read_qze_deprecated(exam_file());
  if (!file) throw std::runtime_error(file.error().text());
  benchmark::DoNotOptimize(file);
}

void strict_read_convert_write() {
  auto file = vk::models::qze_deprecated::read_qze_deprecated(exam_file());
  if (!file) throw std::runtime_error(file.error().text());
  // Moving the file lets the conversion take over its strings instead of copying them. The result
  // is used unchecked because the only failure is a file without exams, and this text holds one.
  auto qze = vk::models::qze::from_deprecated(std::move(*file));
  auto text = vk::models::qze::to_json(*qze);
  if (!text) throw std::runtime_error(text.error().message());
  benchmark::DoNotOptimize(text);
}

void nlohmann_parse() { benchmark::DoNotOptimize(nlohmann::json::parse(exam_file())); }

}  // namespace

int main() {
  // Asking for the size also builds the text before the first comparison starts.
  fmt::print("exam file of {} bytes\n", exam_file().size());
  // The second comparison runs only when the first returns true, and the exit code is 0 only when
  // both do.
  const bool ok = vk::bench::compare("strict read / nlohmann parse", strict_read, nlohmann_parse, 11) &&
                  vk::bench::compare("strict read, conversion and JSON text / nlohmann parse",
                                     strict_read_convert_write, nlohmann_parse, 11);
  return ok ? 0 : 1;
}
