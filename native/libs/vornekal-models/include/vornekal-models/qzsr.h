#pragma once

// The saved state: the student's work on an exam as the frontend keeps it and hands it to the
// disk plugin's write. Keys outside the records' tables are skipped; the answer messages inside
// are read by the protocol's strict JSON reader.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.h"
#include "protocol-client/messages.h"

namespace vk::models::qzsr {

struct ExamRecord {
  std::int64_t exam_id = 0;
  std::optional<std::int64_t> student_id;
  bool text_to_speech_accessed = false;
  bool spellcheck_accessed = false;
  bool mp3_accessed = false;
  bool extended_time_accessed = false;
  bool immersive_reader_accessed = false;
};

struct Qzsr {
  std::string email;
  ExamRecord exam_record;
  // Keyed by question id; a key given twice keeps the later value.
  std::map<std::int64_t, protocol::TextualAnswer> textual;
  std::map<std::int64_t, protocol::SingleChoiceAnswer> single_choice;
  std::map<std::int64_t, protocol::MultipleChoiceAnswer> multiple_choice;
  std::map<std::int64_t, protocol::WordGapAnswer> word_gap;
  std::optional<std::string> logs;
  std::uint32_t current_question = 0;
};

// Reads one JSON text holding exactly one saved state (whitespace around it allowed).
std::expected<Qzsr, json::Error> read_qzsr(std::string_view text);

}  // namespace vk::models::qzsr
