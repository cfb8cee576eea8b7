#pragma once

// The current exam record that the frontend receives for an exam file: the exam details, the
// exam settings, the questions, each question's images and a blank answer per question, all in
// the protocol's messages. It is made from the first exam of a deprecated exam file.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "protocol-client/messages.h"
#include "vornekal-models/error.h"
#include "vornekal-models/qze_deprecated.h"

namespace vk::models::qze {

// Its messages live in an arena of their own, so that the many small messages of a large exam
// are made and released in bulk. Its JSON form is declared in one table (QzeFields).
class Qze {
 public:
  Qze();
  Qze(Qze&&) noexcept = default;
  Qze& operator=(Qze&&) noexcept = default;

  protocol::ExamDetails& exam_details() { return *exam_details_; }
  const protocol::ExamDetails& exam_details() const { return *exam_details_; }
  protocol::StartOnlineExamResponse& exam_details_settings() { return *exam_details_settings_; }
  const protocol::StartOnlineExamResponse& exam_details_settings() const { return *exam_details_settings_; }
  protocol::GetQuestionsResponse& questions() { return *questions_; }
  const protocol::GetQuestionsResponse& questions() const { return *questions_; }
  // Each question's images, by question id.
  std::map<std::int64_t, std::vector<std::string>>& question_images() { return question_images_; }
  const std::map<std::int64_t, std::vector<std::string>>& question_images() const { return question_images_; }
  protocol::GetAnswersResponse& answers() { return *answers_; }
  const protocol::GetAnswersResponse& answers() const { return *answers_; }

 private:
  friend struct QzeFields;

  std::unique_ptr<google::protobuf::Arena> arena_;
  protocol::ExamDetails* exam_details_;
  protocol::StartOnlineExamResponse* exam_details_settings_;
  protocol::GetQuestionsResponse* questions_;
  std::map<std::int64_t, std::vector<std::string>> question_images_;
  protocol::GetAnswersResponse* answers_;
};

// Converts the first exam of the file; Error::Kind::NoExam when the file holds none.
std::expected<Qze, Error> from_deprecated(qze_deprecated::QzeDeprecated file);

protocol::ExternalTool to_external_tool(qze_deprecated::QzExternalTool tool);

// The compact JSON text: keys "examDetails", "examDetailsSettings", "questions",
// "questionImages", "answers", each part in the protocol's JSON form, whose map entries are in
// ascending key order, so that one exam file always gives the same text. Error::Kind::Unwritable (such as
// "Invalid variant 4" for a tool permission outside the protocol's enum) when a value cannot be
// written.
std::expected<std::string, Error> to_json(const Qze& qze);

}  // namespace vk::models::qze
