#pragma once

// The current exam record that the frontend receives for an exam file: the exam details, the
// exam settings, the questions, each question's images and a blank answer per question, all in
// the protocol's messages. It is made from the first exam of a deprecated exam file.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "protocol-client/messages.h"
#include "vornekal-models/error.h"
#include "vornekal-models/qze_deprecated.h"

namespace vk::models::qze {

struct Qze {
  protocol::ExamDetails exam_details;
  protocol::StartOnlineExamResponse exam_details_settings;
  protocol::GetQuestionsResponse questions;
  std::map<std::int64_t, std::vector<std::string>> question_images;
  protocol::GetAnswersResponse answers;
};

// Converts the first exam of the file; Error::Kind::NoExam when the file holds none.
std::expected<Qze, Error> from_deprecated(qze_deprecated::QzeDeprecated file);

protocol::ExternalTool to_external_tool(qze_deprecated::QzExternalTool tool);

// The compact JSON text: keys "examDetails", "examDetailsSettings", "questions",
// "questionImages", "answers", each part in the protocol's JSON form, map entries in ascending
// key order so that one exam file always gives the same text. Error::Kind::Unwritable (such as
// "Invalid variant 4" for a tool permission outside the protocol's enum) when a value cannot be
// written.
std::expected<std::string, Error> to_json(const Qze& qze);

}  // namespace vk::models::qze
