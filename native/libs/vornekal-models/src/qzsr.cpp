/*
 * Reads the JSON text of a saved exam state into a Qzsr. Ordinary fields follow the json_record
 * descriptions, while the four answer maps go through Answers, which turns each key into a
 * question id and lets the protocol library read the message under it.
 */
#include "vornekal-models/qzsr.h"

#include <charconv>

#include "json/fields.h"
#include "protocol-client/json_codec.h"

namespace vk::models::qzsr {
namespace {

// A question id written as an object key: the decimal text of a signed 64-bit integer.
std::expected<std::int64_t, std::string> question_id_of(std::string_view key) {
  // from_chars takes no leading blank or plus sign and stops at the first foreign character, so
  // the end must be compared as well. "42" gives 42, "42x" and an empty key are a wrong type, and
  // 9223372036854775808, one past the maximum, is a wrong value.
  std::int64_t id = 0;
  const char* end = key.data() + key.size();
  const auto [stop, error] = std::from_chars(key.data(), end, id);
  if (error == std::errc::result_out_of_range)
    return std::unexpected(json::invalid_value(json::describe_string(key), "i64"));
  if (error != std::errc{} || stop != end)
    return std::unexpected(json::invalid_type(json::describe_string(key), "i64"));
  return id;
}

// An object from question id to one answer message of the protocol.
struct Answers {
  template <class Message>
  json::Result read(json::Reader& reader, std::map<std::int64_t, Message>& out) const {
    const auto kind = reader.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != json::Kind::Object) return std::unexpected(reader.invalid_type("a map"));
    if (auto open = reader.begin_object(); !open) return open;
    for (;;) {
      const auto key = reader.next_key();
      if (!key) return std::unexpected(key.error());
      // An empty key marks the closing brace, so an empty object leaves the map as it was.
      if (!*key) return {};
      auto id = question_id_of(**key);
      if (!id) return std::unexpected(reader.error(std::move(id.error())));
      Message message;
      if (auto read = protocol::read_json(reader, message); !read) return read;
      // A later entry replaces an earlier one with the same id, and "7" and "07" are the same id.
      out.insert_or_assign(*id, std::move(message));
    }
  }
};

}  // namespace

constexpr auto json_record(const ExamRecord*) {
  using R = ExamRecord;
  return json::record("struct ExamRecord", json::field("examId", &R::exam_id), json::field("studentId", &R::student_id),
                      json::field("textToSpeechAccessed", &R::text_to_speech_accessed),
                      json::field("spellcheckAccessed", &R::spellcheck_accessed),
                      json::field("mp3Accessed", &R::mp3_accessed),
                      json::field("extendedTimeAccessed", &R::extended_time_accessed),
                      json::field("immersiveReaderAccessed", &R::immersive_reader_accessed));
}

// One Answers codec serves all four maps, as its read deduces the message type from the member.
constexpr auto json_record(const Qzsr*) {
  return json::record("struct Qzsr", json::field("email", &Qzsr::email), json::field("examRecord", &Qzsr::exam_record),
                      json::field("textual", &Qzsr::textual, Answers{}),
                      json::field("singleChoice", &Qzsr::single_choice, Answers{}),
                      json::field("multipleChoice", &Qzsr::multiple_choice, Answers{}),
                      json::field("wordGap", &Qzsr::word_gap, Answers{}), json::field("logs", &Qzsr::logs),
                      json::field("currentQuestion", &Qzsr::current_question));
}

std::expected<Qzsr, json::Error> read_qzsr(std::string_view text) { return json::read_text<Qzsr>(text); }

}  // namespace vk::models::qzsr
