/*
 * Converts the saved state of an exam sitting into the handed-in answer file and writes that file
 * as JSON. from_saved_state takes the four answer maps of the state in turn, gives each answer a
 * numeric type and a matching Data value, and then copies the sitting's details. to_json passes
 * the result to the json library, which follows the json_record descriptions. The answer's value
 * goes through DataCodec, which can only write, so these records serve output and not reading.
 */
#include "vornekal-models/qzr_deprecated.h"

#include <array>

#include "json/fields.h"

namespace vk::models::qzr_deprecated {
namespace {

// Every answer of the file has this version, whatever the saved state held.
constexpr std::uint32_t kAnswerVersion = 2;
// The state of a handed-in answer file.
constexpr std::uint8_t kStateHandedIn = 2;

// HTML falls under the default together with any number this code doesn't know, since a protobuf
// enum field may carry one. An unfamiliar block is thus still handed in, marked as HTML.
AnswerBlockType type_of(protocol::AnswerBlockType type) {
  switch (type) {
    case protocol::AnswerBlockType::ANSWER_BLOCK_TYPE_LATEX: return AnswerBlockType::Latex;
    case protocol::AnswerBlockType::ANSWER_BLOCK_TYPE_SVG: return AnswerBlockType::Svg;
    default: return AnswerBlockType::Html;
  }
}

// Sets what the four kinds of answer have in common. The type codes passed in are 0 for textual, 1
// for single choice, 2 for multiple choice and 3 for word gaps; the caller must pair each with the
// right Data alternative, as nothing here compares them. Other members keep their defaults.
Answer answer_of(std::uint8_t type, std::int64_t question_id, Data data) {
  Answer answer;
  answer.question_id = question_id;
  answer.type = type;
  answer.data = std::move(data);
  answer.version = kAnswerVersion;
  return answer;
}

// The order has to match AnswerBlockType, as only position ties a name to its enumerator.
constexpr std::array<std::string_view, 3> kBlockTypeNames{"html", "latex", "svg"};

// The answer's value, written without a tag.
struct DataCodec {
  // An absent value becomes null. Otherwise visit picks the writer for the alternative held, so a
  // multiple choice of options 3 and 5 is written as just that list. The output doesn't say which
  // alternative it was; the answer's type field is what tells a reader.
  void write(json::Writer& w, const std::optional<Data>& data) const {
    if (!data) return w.null();
    std::visit([&](const auto& value) { json::write_value(w, value); }, *data);
  }
};

}  // namespace

// The type field is written as one of the block type names, not as a number.
constexpr auto json_record(const AnswerBlock*) {
  using B = AnswerBlock;
  return json::record("struct AnswerBlock", json::field("blockId", &B::block_id), json::field("body", &B::body),
                      json::field("checkSpellingFunc", &B::check_spelling_func), json::field("checksum", &B::checksum),
                      json::field("fileName", &B::file_name), json::field("fileUrl", &B::file_url),
                      json::field("removeSpellcheckHighlightsFunc", &B::remove_spellcheck_highlights_func),
                      json::field("type", &B::type, json::named(kBlockTypeNames)),
                      json::field("wordCount", &B::word_count));
}

constexpr auto json_record(const Attachment*) {
  using A = Attachment;
  return json::record("struct Attachment", json::field("examId", &A::exam_id), json::field("fileData", &A::file_data),
                      json::field("fileName", &A::file_name), json::field("index", &A::index),
                      json::field("questionId", &A::question_id), json::field("stringData", &A::string_data),
                      json::field("studentId", &A::student_id), json::field("title", &A::title),
                      json::field("type", &A::type));
}

constexpr auto json_record(const WordGapData*) {
  return json::record("struct WordGapData", json::field("guid", &WordGapData::guid),
                      json::field("phrase", &WordGapData::phrase));
}

// Only data needs a codec of its own, because it is an optional variant.
constexpr auto json_record(const Answer*) {
  using A = Answer;
  return json::record(
      "struct Answer", json::field("answerBlocks", &A::answer_blocks), json::field("at", &A::at),
      json::field("attachments", &A::attachments), json::field("bookmarked", &A::bookmarked),
      json::field("data", &A::data, DataCodec{}), json::field("hasAttachmentsChanged", &A::has_attachments_changed),
      json::field("questionId", &A::question_id), json::field("type", &A::type), json::field("version", &A::version));
}

constexpr auto json_record(const QzrDeprecated*) {
  using F = QzrDeprecated;
  return json::record(
      "struct QzrDeprecated", json::field("answers", &F::answers), json::field("currentQuestion", &F::current_question),
      json::field("email", &F::email), json::field("examId", &F::exam_id),
      json::field("extendedTimeAccessed", &F::extended_time_accessed), json::field("firstName", &F::first_name),
      json::field("immersiveReaderAccessed", &F::immersive_reader_accessed), json::field("lastName", &F::last_name),
      json::field("mp3Accessed", &F::mp3_accessed), json::field("spellcheckAccessed", &F::spellcheck_accessed),
      json::field("state", &F::state), json::field("studentId", &F::student_id),
      json::field("textToSpeechAccessed", &F::text_to_speech_accessed));
}

// The state is taken by value so that its texts can be moved out; a caller that is done with its
// state should pass it with std::move to avoid a copy.
QzrDeprecated from_saved_state(qzsr::Qzsr state) {
  QzrDeprecated file;
  // Each map entry yields exactly one answer, so the sum is the final size: 2 textual, 3 single
  // and 1 multiple choice reserve 6.
  file.answers.reserve(state.textual.size() + state.single_choice.size() + state.multiple_choice.size() +
                       state.word_gap.size());
  // Answers come out grouped by kind, textual first. The question id is taken from the message,
  // and the map key isn't used.
  for (auto& [key, textual] : state.textual) {
    // The data of a textual answer is an empty string, since its content travels in the blocks.
    Answer answer = answer_of(0, textual.question_id(), Data(std::string()));
    // emplace makes the list present even when the answer has no blocks. The reference points into
    // answer, so the blocks must be filled before answer is moved into the file.
    auto& blocks = answer.answer_blocks.emplace();
    for (auto& block : *textual.mutable_answer_blocks()) {
      blocks.push_back(AnswerBlock{.block_id = block.block_id(),
                                   .body = std::move(*block.mutable_body()),
                                   .type = type_of(block.type()),
                                   .word_count = block.word_count()});
    }
    file.answers.push_back(std::move(answer));
  }
  for (const auto& [key, single] : state.single_choice) {
    file.answers.push_back(answer_of(1, single.question_id(), Data(single.selected_option())));
  }
  for (const auto& [key, multiple] : state.multiple_choice) {
    // Data holds a plain vector, so the protobuf repeated field is copied into one.
    std::vector<std::int64_t> options(multiple.selected_options().begin(), multiple.selected_options().end());
    file.answers.push_back(answer_of(2, multiple.question_id(), Data(std::move(options))));
  }
  for (auto& [key, gaps] : state.word_gap) {
    std::vector<WordGapData> entries;
    entries.reserve(static_cast<std::size_t>(gaps.gap_entries_size()));
    for (auto& entry : *gaps.mutable_gap_entries()) {
      // The initialisers are positional: the entry's id becomes the guid, followed by the phrase.
      entries.push_back({std::move(*entry.mutable_id()), std::move(*entry.mutable_phrase())});
    }
    file.answers.push_back(answer_of(3, gaps.question_id(), Data(std::move(entries))));
  }

  const qzsr::ExamRecord& record = state.exam_record;
  file.current_question = state.current_question;
  file.email = std::move(state.email);
  file.exam_id = record.exam_id;
  file.extended_time_accessed = record.extended_time_accessed;
  file.immersive_reader_accessed = record.immersive_reader_accessed;
  file.mp3_accessed = record.mp3_accessed;
  file.spellcheck_accessed = record.spellcheck_accessed;
  // Set to the handed-in value regardless of the saved state, as this conversion produces only
  // finished files.
  file.state = kStateHandedIn;
  file.student_id = record.student_id;
  file.text_to_speech_accessed = record.text_to_speech_accessed;
  return file;
}

std::string to_json(const QzrDeprecated& file) { return json::to_text(file); }

}  // namespace vk::models::qzr_deprecated
