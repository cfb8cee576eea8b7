#include "vornekal-models/qzr_deprecated.h"

#include "json/writer.h"

namespace vk::models::qzr_deprecated {
namespace {

// Every answer of the file has this version, whatever the saved state held.
constexpr std::uint32_t kAnswerVersion = 2;
// The state of a handed-in answer file.
constexpr std::uint8_t kStateHandedIn = 2;

AnswerBlockType type_of(protocol::AnswerBlockType type) {
  switch (type) {
    case protocol::AnswerBlockType::ANSWER_BLOCK_TYPE_LATEX: return AnswerBlockType::Latex;
    case protocol::AnswerBlockType::ANSWER_BLOCK_TYPE_SVG: return AnswerBlockType::Svg;
    default: return AnswerBlockType::Html;
  }
}

std::string_view name_of(AnswerBlockType type) {
  switch (type) {
    case AnswerBlockType::Latex: return "latex";
    case AnswerBlockType::Svg: return "svg";
    case AnswerBlockType::Html: break;
  }
  return "html";
}

Answer answer_of(std::uint8_t type, std::int64_t question_id, Data data) {
  Answer answer;
  answer.question_id = question_id;
  answer.type = type;
  answer.data = std::move(data);
  answer.version = kAnswerVersion;
  return answer;
}

// ---- writing ----------------------------------------------------------------------------------

template <class T, class Write>
void optional_value(json::Writer& w, const std::optional<T>& value, Write write) {
  if (value) {
    write(*value);
  } else {
    w.null();
  }
}

void optional_bool(json::Writer& w, const std::optional<bool>& value) {
  optional_value(w, value, [&](bool v) { w.boolean(v); });
}

void optional_string(json::Writer& w, const std::optional<std::string>& value) {
  optional_value(w, value, [&](const std::string& v) { w.string(v); });
}

void write_block(json::Writer& w, const AnswerBlock& block) {
  w.begin_object();
  w.key("blockId");
  w.integer(block.block_id);
  w.key("body");
  w.string(block.body);
  w.key("checkSpellingFunc");
  optional_bool(w, block.check_spelling_func);
  w.key("checksum");
  optional_string(w, block.checksum);
  w.key("fileName");
  optional_string(w, block.file_name);
  w.key("fileUrl");
  optional_string(w, block.file_url);
  w.key("removeSpellcheckHighlightsFunc");
  optional_bool(w, block.remove_spellcheck_highlights_func);
  w.key("type");
  w.string(name_of(block.type));
  w.key("wordCount");
  w.integer(block.word_count);
  w.end_object();
}

void write_attachment(json::Writer& w, const Attachment& attachment) {
  w.begin_object();
  w.key("examId");
  w.integer(attachment.exam_id);
  w.key("fileData");
  optional_string(w, attachment.file_data);
  w.key("fileName");
  optional_string(w, attachment.file_name);
  w.key("index");
  w.integer(attachment.index);
  w.key("questionId");
  w.integer(attachment.question_id);
  w.key("stringData");
  optional_string(w, attachment.string_data);
  w.key("studentId");
  w.integer(attachment.student_id);
  w.key("title");
  w.string(attachment.title);
  w.key("type");
  w.integer(attachment.type);
  w.end_object();
}

void write_data(json::Writer& w, const Data& data) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.string(value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.integer(value);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          w.begin_array();
          for (const std::int64_t number : value) w.integer(number);
          w.end_array();
        } else {
          w.begin_array();
          for (const WordGapData& gap : value) {
            w.begin_object();
            w.key("guid");
            w.string(gap.guid);
            w.key("phrase");
            w.string(gap.phrase);
            w.end_object();
          }
          w.end_array();
        }
      },
      data);
}

void write_answer(json::Writer& w, const Answer& answer) {
  w.begin_object();
  w.key("answerBlocks");
  optional_value(w, answer.answer_blocks, [&](const std::vector<AnswerBlock>& blocks) {
    w.begin_array();
    for (const AnswerBlock& block : blocks) write_block(w, block);
    w.end_array();
  });
  w.key("at");
  w.string(answer.at);
  w.key("attachments");
  w.begin_array();
  for (const Attachment& attachment : answer.attachments) write_attachment(w, attachment);
  w.end_array();
  w.key("bookmarked");
  w.boolean(answer.bookmarked);
  w.key("data");
  optional_value(w, answer.data, [&](const Data& data) { write_data(w, data); });
  w.key("hasAttachmentsChanged");
  w.boolean(answer.has_attachments_changed);
  w.key("questionId");
  w.integer(answer.question_id);
  w.key("type");
  w.integer(answer.type);
  w.key("version");
  w.integer(answer.version);
  w.end_object();
}

}  // namespace

QzrDeprecated from_saved_state(qzsr::Qzsr state) {
  QzrDeprecated file;
  file.answers.reserve(state.textual.size() + state.single_choice.size() + state.multiple_choice.size() +
                       state.word_gap.size());
  for (auto& [key, textual] : state.textual) {
    Answer answer = answer_of(0, textual.question_id(), Data(std::string()));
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
    std::vector<std::int64_t> options(multiple.selected_options().begin(), multiple.selected_options().end());
    file.answers.push_back(answer_of(2, multiple.question_id(), Data(std::move(options))));
  }
  for (auto& [key, gaps] : state.word_gap) {
    std::vector<WordGapData> entries;
    entries.reserve(static_cast<std::size_t>(gaps.gap_entries_size()));
    for (auto& entry : *gaps.mutable_gap_entries()) {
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
  file.state = kStateHandedIn;
  file.student_id = record.student_id;
  file.text_to_speech_accessed = record.text_to_speech_accessed;
  return file;
}

std::string to_json(const QzrDeprecated& file) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("answers");
  w.begin_array();
  for (const Answer& answer : file.answers) write_answer(w, answer);
  w.end_array();
  w.key("currentQuestion");
  w.integer(file.current_question);
  w.key("email");
  w.string(file.email);
  w.key("examId");
  w.integer(file.exam_id);
  w.key("extendedTimeAccessed");
  optional_bool(w, file.extended_time_accessed);
  w.key("firstName");
  w.string(file.first_name);
  w.key("immersiveReaderAccessed");
  optional_bool(w, file.immersive_reader_accessed);
  w.key("lastName");
  w.string(file.last_name);
  w.key("mp3Accessed");
  optional_bool(w, file.mp3_accessed);
  w.key("spellcheckAccessed");
  optional_bool(w, file.spellcheck_accessed);
  w.key("state");
  w.integer(file.state);
  w.key("studentId");
  optional_value(w, file.student_id, [&](std::int64_t id) { w.integer(id); });
  w.key("textToSpeechAccessed");
  optional_bool(w, file.text_to_speech_accessed);
  w.end_object();
  return out;
}

}  // namespace vk::models::qzr_deprecated
