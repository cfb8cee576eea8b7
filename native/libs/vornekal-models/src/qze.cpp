/*
 * Turns the first exam of a deprecated file into the current record, and writes that record as
 * JSON text. The conversion owns the file and moves strings out of it: it fills the settings and
 * details, then walks the questions once, giving each an order item, an images entry, a question
 * entry and a blank answer. The messages live in the record's arena, where map entries are filled
 * in place. Apart from a file without exams, nothing fails during conversion; a value the protocol
 * cannot express is reported only when the text is written.
 */
#include "vornekal-models/qze.h"

#include <utility>

#include "json/fields.h"
#include "protocol-client/json_codec.h"
#include "protocol-client/timestamp.h"

namespace vk::models::qze {
namespace {

namespace exam = assignment::exam::v1;
namespace question = assignment::question::v1;
using namespace qze_deprecated;

// A date of the exam file; a text that is no RFC 3339 date gives the Unix epoch.
google::protobuf::Timestamp date_of(const std::string& text) {
  // The caller gets no sign of a failed parse, so afterwards an unreadable date and a real
  // 1970-01-01T00:00:00Z look the same.
  return protocol::parse_timestamp(text).value_or(google::protobuf::Timestamp{});
}

// Codes 4 and 5 pass the strict reader but have no counterpart here, so they become unspecified.
// Listing them instead of using a default lets the compiler warn when an enumerator is added.
exam::ExamStatus status_of(QzExamStatus status) {
  switch (status) {
    case QzExamStatus::ReadyToStart: return exam::EXAM_STATUS_READY_TO_START;
    case QzExamStatus::ReadyToStartSoon: return exam::EXAM_STATUS_READY_TO_START_SOON;
    case QzExamStatus::Started: return exam::EXAM_STATUS_STARTED;
    case QzExamStatus::HandedIn: return exam::EXAM_STATUS_HANDED_IN;
    case QzExamStatus::Code4:
    case QzExamStatus::Code5: break;
  }
  return exam::EXAM_STATUS_UNSPECIFIED;
}

// Mapped case by case, not by a numeric shift, because PartialAccess becomes the unspecified
// value.
question::NavigationRestriction restriction_of(QzNavigationRestriction restriction) {
  switch (restriction) {
    case QzNavigationRestriction::SinglePage: return question::NAVIGATION_RESTRICTION_SINGLE_PAGE;
    case QzNavigationRestriction::Domain: return question::NAVIGATION_RESTRICTION_DOMAIN;
    case QzNavigationRestriction::PartialAccess: return question::NAVIGATION_RESTRICTION_UNSPECIFIED;
    case QzNavigationRestriction::CloudDocument: return question::NAVIGATION_RESTRICTION_CLOUD_DOCUMENT;
  }
  return question::NAVIGATION_RESTRICTION_UNSPECIFIED;
}

// Appends to the target and empties the source strings. An absent list adds nothing, so it ends up
// the same as an empty one.
template <class Repeated>
void move_strings(std::optional<std::vector<std::string>>& from, Repeated& to) {
  if (!from) return;
  for (auto& text : *from) to.Add(std::move(text));
}

// Uses up the tool's strings and appends to the URL lists, so `out` has to start empty. It serves
// both a tool inside the record and the standalone message of to_external_tool.
void fill_tool(QzExternalTool& tool, protocol::ExternalTool& out) {
  out.set_id(tool.id);
  out.set_organization_id(tool.organization_id);
  out.set_title(std::move(tool.title));
  out.set_description(std::move(tool.description));
  out.set_logo(std::move(tool.logo));
  out.set_landing_page_url(std::move(tool.landing_page_url));
  out.set_landing_page_editable(tool.landing_page_is_editable);
  move_strings(tool.single_page_urls, *out.mutable_single_page_urls());
  move_strings(tool.partial_domain_access_urls, *out.mutable_partial_domain_access_urls());
  move_strings(tool.domain_urls, *out.mutable_domain_urls());
  // Held as read: the protocol enum is open, and a code outside it fails the JSON write.
  out.set_required_permissions(static_cast<exam::ToolPermission>(tool.required_permissions));
  out.set_required_permissions_editable(tool.required_permissions_is_editable);
}

// Moves the texts out of the exam but leaves its dates and questions in place, so the question
// loop can still run afterwards.
void fill_details(QzExam& qz, protocol::ExamDetails& details) {
  details.set_student_id(0);
  details.set_exam_id(qz.id);
  details.set_title(std::move(qz.title));
  details.set_status(status_of(qz.exam_status));
  auto* duration = details.mutable_duration();
  // Splits nanoseconds into whole seconds and the rest: 1,500,000,000 gives 1 s and 500,000,000
  // ns. The remainder stays below 10^9 and fits 32 bits; the quotient of any 64-bit value fits the
  // signed seconds.
  duration->set_seconds(static_cast<std::int64_t>(qz.duration / 1'000'000'000));
  duration->set_nanos(static_cast<std::int32_t>(qz.duration % 1'000'000'000));
  *details.mutable_start_time() = date_of(qz.start);
  *details.mutable_student_start_time() = date_of(qz.student_start_time);
  details.set_description(std::move(qz.about));
  details.set_description_html(std::move(qz.about_html));
  details.set_open_book(qz.open_book);
  details.set_remote_proctoring(qz.remote_proctoring_enabled);
  details.set_right_to_left(qz.right_to_left);
  details.set_randomize_questions(qz.randomized_questions);
  details.set_randomize_choices(qz.randomized_alternatives);
  details.set_locked_question_order(qz.locked_question_sequence);
  details.set_allow_external_paste(qz.allow_external_paste);
  for (auto& tool : qz.external_tools) fill_tool(tool, *details.add_external_tools());
  // The protocol's codes lie one higher: Off 0 becomes 1, On 1 becomes 2, OnAdjustable 2 becomes
  // 3.
  details.set_duration_setting(static_cast<exam::DurationSetting>(static_cast<int>(qz.duration_setting) + 1));
  details.set_org_id(qz.organization_id);
}

// Only reads the exam, so it may run before or after fill_details. The exam record has no extended
// time fields, hence the fixed unspecified setting and 0 percent.
void fill_settings(const QzExam& qz, protocol::StartOnlineExamResponse& settings) {
  *settings.mutable_confirmed_start_time() = date_of(qz.student_start_time);
  settings.set_spellcheck_allowed(qz.spellcheck_allowed);
  settings.set_text_to_speech_allowed(qz.text_to_speech_allowed);
  settings.set_usb_audio_allowed(qz.usb_audio_allowed);
  settings.set_immersive_reader_allowed(qz.immersive_reader_allowed);
  settings.set_extended_time_setting(exam::EXTENDED_TIME_SETTING_UNSPECIFIED);
  settings.set_extended_time_percent(0);
}

// Shared by all four kinds of question. It moves the texts out, so it can run only once per
// question; the id is a plain number and stays readable.
void fill_base(QzQuestion& q, protocol::QuestionBase& base) {
  base.set_question_id(q.id);
  base.set_title(std::move(q.title));
  base.set_about(std::move(q.about));
  base.set_body_html(std::move(q.body_html));
  base.set_max_score(q.max_score);
  if (q.online_resources) {
    for (auto& resource : *q.online_resources) {
      auto* out = base.add_online_resources();
      // Shifted by one like the duration setting: Url 0 becomes 1, Pdf 3 becomes 4.
      out->set_type(static_cast<question::OnlineResourceType>(static_cast<int>(resource.type) + 1));
      out->set_url(std::move(resource.url));
      out->set_title(std::move(resource.title));
      out->set_navigation_restriction(restriction_of(resource.navigation_restriction));
    }
  }
}

// Keeps the order of the file. Each option is created inside the repeated field, which owns it.
template <class Repeated>
void add_options(std::optional<std::vector<QzAlternative>>& alternatives, Repeated& options) {
  if (!alternatives) return;
  for (auto& alternative : *alternatives) {
    auto* option = options.Add();
    option->set_id(alternative.id);
    option->set_title(std::move(alternative.title));
    option->set_about(std::move(alternative.about));
    option->set_right(alternative.right);
  }
}

// The entry of a map under `id`, emptied: a later question with the same id replaces the earlier
// one's entry. Made in place, in the map's own arena.
template <class Map>
typename Map::mapped_type& fresh_entry(Map& map, std::int64_t id) {
  auto& entry = map[id];
  // Needed because the fill functions append: without it, a second question with the same id and
  // four alternatives would end up with eight options.
  entry.Clear();
  return entry;
}

// Puts the question and its blank answer into the maps of its kind.
void add_question(QzQuestion& q, Qze& qze) {
  const std::int64_t id = q.id;
  auto& questions = qze.questions();
  auto& answers = qze.answers();
  switch (q.type) {
    case QzQuestionType::Textual: {
      auto& textual = fresh_entry(*questions.mutable_textual(), id);
      fill_base(q, *textual.mutable_question_base());
      // An absent setting stays distinct from None: absent gives unspecified, None 0 becomes 1,
      // Soft 1 becomes 2, Hard 2 becomes 3.
      textual.set_limit(q.cap_setting ? static_cast<question::TextualLimit>(static_cast<int>(*q.cap_setting) + 1)
                                      : question::TEXTUAL_LIMIT_UNSPECIFIED);
      textual.set_limit_value(q.cap_value.value_or(0));
      move_strings(q.keywords, *textual.mutable_keywords());

      auto& answer = fresh_entry(*answers.mutable_textual(), id);
      answer.set_question_id(id);
      // A blank textual answer starts with one HTML block whose body is left empty; the other
      // kinds get no starting content beyond their ids and zero values.
      auto* block = answer.add_answer_blocks();
      block->set_block_id(0);
      block->set_type(protocol::AnswerBlockType::ANSWER_BLOCK_TYPE_HTML);
      block->set_word_count(0);
      answer.set_version(q.editor_version);
      break;
    }
    case QzQuestionType::SingleChoice: {
      auto& single = fresh_entry(*questions.mutable_single_choice(), id);
      add_options(q.alternatives, *single.mutable_options());
      fill_base(q, *single.mutable_question_base());

      auto& answer = fresh_entry(*answers.mutable_single_choice(), id);
      answer.set_question_id(id);
      answer.set_selected_option(0);
      break;
    }
    case QzQuestionType::MultipleChoice: {
      auto& multiple = fresh_entry(*questions.mutable_multiple_choice(), id);
      add_options(q.alternatives, *multiple.mutable_options());
      fill_base(q, *multiple.mutable_question_base());
      // An absent limit becomes 0; a given one, such as 2, passes unchanged.
      multiple.set_max_selections(q.alternative_choice_limit.value_or(0));

      fresh_entry(*answers.mutable_multiple_choice(), id).set_question_id(id);
      break;
    }
    case QzQuestionType::WordGap: {
      auto& gaps = fresh_entry(*questions.mutable_word_gap(), id);
      if (q.blanks) {
        for (auto& blank : *q.blanks) {
          auto* out = gaps.add_blanks();
          out->set_guid(std::move(blank.guid));
          for (auto& validation : blank.validations) {
            auto* v = out->add_validations();
            // Cast without a shift, unlike the other codes, because this enum already has its own
            // Unspecified at 0.
            v->set_matching_type(static_cast<question::WordGapMatchingType>(validation.matching_type));
            v->set_phrase(std::move(validation.phrase));
            v->set_case_sensitive(validation.case_sensitive);
          }
        }
      }
      fill_base(q, *gaps.mutable_question_base());

      fresh_entry(*answers.mutable_word_gap(), id).set_question_id(id);
      break;
    }
  }
}

// Each question's images under its id in decimal, in ascending id order.
struct ImagesCodec {
  // The map sorts ids as numbers, so 2 comes before 10, which sorting the key texts would reverse.
  // A question without images still has its key, with an empty array.
  void write(json::Writer& w, const std::map<std::int64_t, std::vector<std::string>>& images) const {
    w.begin_object();
    for (const auto& [id, list] : images) {
      w.key(std::to_string(id));
      json::write_value(w, list);
    }
    w.end_object();
  }
};

}  // namespace

protocol::ExternalTool to_external_tool(QzExternalTool tool) {
  protocol::ExternalTool out;
  fill_tool(tool, out);
  return out;
}

// The arena is declared first and therefore exists before the messages made in it. It owns them,
// so the raw pointers are never deleted. Moving a Qze hands over the arena without relocating the
// messages, so the pointers stay valid in the new object; the moved-from one must not be used.
Qze::Qze()
    : arena_(std::make_unique<google::protobuf::Arena>()),
      exam_details_(google::protobuf::Arena::CreateMessage<protocol::ExamDetails>(arena_.get())),
      exam_details_settings_(google::protobuf::Arena::CreateMessage<protocol::StartOnlineExamResponse>(arena_.get())),
      questions_(google::protobuf::Arena::CreateMessage<protocol::GetQuestionsResponse>(arena_.get())),
      answers_(google::protobuf::Arena::CreateMessage<protocol::GetAnswersResponse>(arena_.get())) {}

// Further exams and the exam list are ignored.
std::expected<Qze, Error> from_deprecated(QzeDeprecated file) {
  if (file.exams.empty()) return std::unexpected(Error::no_exam());
  QzExam& qz = file.exams.front();
  Qze qze;
  fill_settings(qz, qze.exam_details_settings());
  fill_details(qz, qze.exam_details());
  for (QzQuestion& q : qz.questions) {
    // The maps are split by kind and keyed by id, so this list alone keeps the file's question
    // order. It gains an item for every question, even a repeated id: two questions with id 5 give
    // two items but one images entry, the later one's.
    auto* item = qze.questions().add_order();
    item->set_question_id(q.id);
    item->set_question_type(static_cast<question::QuestionType>(static_cast<int>(q.type) + 1));
    qze.question_images()[q.id] = std::move(q.images);
    add_question(q, qze);
  }
  return qze;
}

// The record's JSON form: its parts in order, each under its key.
struct QzeFields {
  // The keys are written in the order listed here, whatever the order of the members. A member
  // added to Qze stays out of the JSON until it gets an entry.
  static constexpr auto kTable = json::record(
      "struct Qze", json::field("examDetails", &Qze::exam_details_, protocol::MessageCodec{}),
      json::field("examDetailsSettings", &Qze::exam_details_settings_, protocol::MessageCodec{}),
      json::field("questions", &Qze::questions_, protocol::MessageCodec{}),
      json::field("questionImages", &Qze::question_images_, ImagesCodec{}),
      json::field("answers", &Qze::answers_, protocol::MessageCodec{}));
};

std::expected<std::string, Error> to_json(const Qze& qze) {
  std::string out;
  json::Writer w(out);
  // A failure can come after part of the text is written; that part is dropped and only the
  // writer's message is returned.
  if (auto written = json::write_record(w, qze, QzeFields::kTable); !written) {
    return std::unexpected(Error::unwritable(written.error()));
  }
  return out;
}

}  // namespace vk::models::qze
