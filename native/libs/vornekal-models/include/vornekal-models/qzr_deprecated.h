#pragma once

// The deprecated answer file that the disk plugin writes to USB disks, made from the saved state.
// Written as compact JSON with every member of every record, in the order of the records'
// fields, an absent optional value as null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vornekal-models/qzsr.h"

namespace vk::models::qzr_deprecated {

// The kind of an answer block's content, written as "html", "latex" or "svg".
enum class AnswerBlockType : std::uint8_t { Html, Latex, Svg };

struct AnswerBlock {
  std::int32_t block_id = 0;
  std::string body;
  std::optional<bool> check_spelling_func;
  std::optional<std::string> checksum;
  std::optional<std::string> file_name;
  std::optional<std::string> file_url;
  std::optional<bool> remove_spellcheck_highlights_func;
  AnswerBlockType type = AnswerBlockType::Html;
  std::int32_t word_count = 0;
};

struct Attachment {
  std::uint32_t exam_id = 0;
  std::optional<std::string> file_data;
  std::optional<std::string> file_name;
  std::uint32_t index = 0;
  std::uint32_t question_id = 0;
  std::optional<std::string> string_data;
  std::uint32_t student_id = 0;
  std::string title;
  std::uint8_t type = 0;
};

struct WordGapData {
  std::string guid;
  std::string phrase;
};

// The answer's value, written without a tag: a string, a number, an array of numbers or an array
// of word-gap entries.
using Data = std::variant<std::string, std::int64_t, std::vector<std::int64_t>, std::vector<WordGapData>>;

struct Answer {
  std::optional<std::vector<AnswerBlock>> answer_blocks;
  std::string at;
  std::vector<Attachment> attachments;
  bool bookmarked = false;
  std::optional<Data> data;
  bool has_attachments_changed = false;
  std::int64_t question_id = 0;
  std::uint8_t type = 0;  // 0 textual, 1 single choice, 2 multiple choice, 3 word gap
  std::uint32_t version = 0;
};

struct QzrDeprecated {
  std::vector<Answer> answers;
  std::uint32_t current_question = 0;
  std::string email;
  std::int64_t exam_id = 0;
  std::optional<bool> extended_time_accessed;
  std::string first_name;
  std::optional<bool> immersive_reader_accessed;
  std::string last_name;
  std::optional<bool> mp3_accessed;
  std::optional<bool> spellcheck_accessed;
  std::uint8_t state = 0;
  std::optional<std::int64_t> student_id;
  std::optional<bool> text_to_speech_accessed;
};

// The answer file of a saved state: one answer per entry of the four answer collections, in the
// order textual, single choice, multiple choice, word gap.
QzrDeprecated from_saved_state(qzsr::Qzsr state);

// The compact JSON text of the answer file.
std::string to_json(const QzrDeprecated& file);

}  // namespace vk::models::qzr_deprecated
