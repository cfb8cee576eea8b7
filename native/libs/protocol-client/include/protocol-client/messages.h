/*
 * Gathers the generated protobuf headers behind one include and lifts the commonly used message
 * and enum types into vk::protocol by using-declarations. These are aliases and not new types, so
 * a vk::protocol::ClientEvent and an event::log::v1::ClientEvent can be passed for one another. An
 * alias for an enum brings in the type without its enumerators, which are reached through the type
 * or their own namespace. The service headers get no aliases here, so their types keep their full
 * names. The functions at the end turn a ClientEvent into text and turn codes or text back into
 * events.
 */
#pragma once

// Every protocol message and enum generated from proto/, with the short names the
// rest of the program uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assignment/answer/v1/answer.pb.h"
#include "assignment/exam/v1/exam.pb.h"
#include "assignment/question/v1/question.pb.h"
#include "assignment/service/v1/service.pb.h"
#include "assignment/version/v1/version.pb.h"
#include "event/log/v1/log.pb.h"
#include "event/service/v1/service.pb.h"
#include "intserver/ping/v1/ping.pb.h"
#include "intserver/service/v1/service.pb.h"
#include "lockdown/lifecycle/v1/lifecycle.pb.h"
#include "lockdown/opdefinition/v1/opdefinition.pb.h"
#include "lockdown/opplatform/v1/opplatform.pb.h"
#include "lockdown/service/v1/service.pb.h"

namespace vk::protocol {

using event::log::v1::ClientEvent;
using event::log::v1::ClientLogEntry;
using event::log::v1::ClientType;
using event::log::v1::ExitCode;
using event::log::v1::StreamClientLogRequest;
using event::log::v1::StreamClientLogResponse;

using assignment::version::v1::CheckDeprecationRequest;
using assignment::version::v1::CheckDeprecationResponse;
using intserver::ping::v1::PingRequest;
using intserver::ping::v1::PingResponse;

using assignment::answer::v1::AnswerBlock;
using assignment::answer::v1::AnswerBlockType;
using assignment::answer::v1::GetAnswersResponse;
using assignment::answer::v1::MultipleChoiceAnswer;
using assignment::answer::v1::SaveTextualAnswerRequest;
using assignment::answer::v1::SaveTextualAnswerResponse;
using assignment::answer::v1::SingleChoiceAnswer;
using assignment::answer::v1::TextualAnswer;
using assignment::answer::v1::WordGapAnswer;
using assignment::answer::v1::WordGapEntry;

using assignment::exam::v1::ExamDetails;
using assignment::exam::v1::ExternalTool;
using assignment::exam::v1::StartOnlineExamResponse;
using assignment::question::v1::GetQuestionsResponse;
using assignment::question::v1::MultipleChoiceQuestion;
using assignment::question::v1::OnlineResource;
using assignment::question::v1::OrderItem;
using assignment::question::v1::QuestionBase;
using assignment::question::v1::SingleChoiceQuestion;
using assignment::question::v1::TextualQuestion;
using assignment::question::v1::WordGapBlank;
using assignment::question::v1::WordGapQuestion;
using assignment::question::v1::WordGapValidation;

using lockdown::lifecycle::v1::ApplicableOperation;
using lockdown::lifecycle::v1::IntegerArray;
using lockdown::lifecycle::v1::Parameters;
using lockdown::lifecycle::v1::ParameterValue;
using lockdown::lifecycle::v1::StringArray;
using lockdown::opdefinition::v1::OperationDefinition;
using lockdown::opdefinition::v1::ParameterDefinition;
using lockdown::opplatform::v1::OperationPlatform;

// The event with this code, for exactly the codes that ClientEvent defines.
std::optional<ClientEvent> client_event_from_code(std::int32_t code);
// The event's text form inside the program: its name without the CLIENT_EVENT_ prefix in upper
// camel case (ClientInfo for CLIENT_EVENT_CLIENT_INFO), and back.
std::string client_event_variant_name(ClientEvent event);
// Takes the form that client_event_variant_name gives, so "ClientInfo" stands for
// CLIENT_EVENT_CLIENT_INFO. The result is optional because a text need not name an event, and
// callers must test it before use. As the text is built from the enum value's name, renaming a
// value in proto/ changes its text even when its code stays the same.
std::optional<ClientEvent> client_event_from_variant_name(std::string_view name);

}  // namespace vk::protocol
