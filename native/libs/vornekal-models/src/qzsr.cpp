#include "vornekal-models/qzsr.h"

#include <array>
#include <charconv>

#include "protocol-client/json_codec.h"
#include "record_reader.h"

namespace vk::models::qzsr {
namespace {

using detail::optional_at;
using detail::read_optional;
using detail::read_record;
using detail::read_value;
using detail::RecordShape;
using detail::Result;

// A question id written as an object key: the decimal text of a signed 64-bit integer.
std::expected<std::int64_t, std::string> question_id_of(std::string_view key) {
  std::int64_t id = 0;
  const char* end = key.data() + key.size();
  const auto [stop, error] = std::from_chars(key.data(), end, id);
  if (error == std::errc::result_out_of_range) return std::unexpected(json::invalid_value(json::describe_string(key), "i64"));
  if (error != std::errc{} || stop != end) return std::unexpected(json::invalid_type(json::describe_string(key), "i64"));
  return id;
}

// An object from question id to one answer message of the protocol.
template <class Message>
Result read_answers(json::Reader& reader, std::map<std::int64_t, Message>& out) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) return std::unexpected(reader.invalid_type("a map"));
  if (auto open = reader.begin_object(); !open) return open;
  for (;;) {
    const auto key = reader.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    auto id = question_id_of(**key);
    if (!id) return std::unexpected(reader.error(std::move(id.error())));
    Message message;
    if (auto read = protocol::read_json(reader, message); !read) return read;
    out.insert_or_assign(*id, std::move(message));
  }
}

Result read_exam_record(json::Reader& reader, ExamRecord& out) {
  static constexpr std::array<std::string_view, 7> keys{
      "examId",  "studentId", "textToSpeechAccessed", "spellcheckAccessed", "mp3Accessed", "extendedTimeAccessed",
      "immersiveReaderAccessed"};
  static constexpr RecordShape shape{"struct ExamRecord", "struct ExamRecord with 7 elements", keys, optional_at(1)};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.exam_id);
      case 1: return read_optional(reader, out.student_id);
      case 2: return read_value(reader, out.text_to_speech_accessed);
      case 3: return read_value(reader, out.spellcheck_accessed);
      case 4: return read_value(reader, out.mp3_accessed);
      case 5: return read_value(reader, out.extended_time_accessed);
      default: return read_value(reader, out.immersive_reader_accessed);
    }
  });
}

Result read_saved_state(json::Reader& reader, Qzsr& out) {
  static constexpr std::array<std::string_view, 8> keys{"email",          "examRecord", "textual", "singleChoice",
                                                       "multipleChoice", "wordGap",    "logs",    "currentQuestion"};
  static constexpr RecordShape shape{"struct Qzsr", "struct Qzsr with 8 elements", keys, optional_at(6)};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.email);
      case 1: return read_exam_record(reader, out.exam_record);
      case 2: return read_answers(reader, out.textual);
      case 3: return read_answers(reader, out.single_choice);
      case 4: return read_answers(reader, out.multiple_choice);
      case 5: return read_answers(reader, out.word_gap);
      case 6: return read_optional(reader, out.logs);
      default: return read_value(reader, out.current_question);
    }
  });
}

}  // namespace

std::expected<Qzsr, json::Error> read_qzsr(std::string_view text) {
  return detail::read_text<Qzsr>(text, read_saved_state);
}

}  // namespace vk::models::qzsr
