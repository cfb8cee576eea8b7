/*
 * Turns the JSON text of an exam file into a QzeDeprecated value. Each json_record overload
 * describes one struct as a type text plus pairs of JSON key and member pointer, and the json
 * library walks these descriptions. Reading starts at read_qze_deprecated, enters the
 * QzeDeprecated record and goes down into the nested exams, questions and tools. Members whose
 * enum has a table of codes go through json_read, while two enums of QzOnlineResource are given by
 * name. The overloads return auto, so each has to be defined before the code that uses it.
 */
#include "vornekal-models/qze_deprecated.h"

#include <array>

#include "json/fields.h"

namespace vk::models::qze_deprecated {

using json::field;
using json::record;

// A setting code: an unsigned 8-bit integer that the enum's table of codes must hold.
template <class E>
requires requires(E e) { code_row(e); }
// The constraint admits only types for which a code_row call compiles, which keeps this overload
// away from structs and from enums given by name. The number is first read as a plain byte, then
// from_code looks it up, so a byte missing from the table fails with the lookup's own message,
// placed by the reader in the text. out is assigned only after both steps succeed and keeps its
// old value on failure.
json::Result json_read(json::Reader& reader, E& out) {
  std::uint8_t code = 0;
  if (auto read = json::read_value(reader, code); !read) return read;
  auto value = from_code<E>(code);
  if (!value) return std::unexpected(reader.error(std::move(value.error())));
  out = *value;
  return {};
}

namespace {

// Only the texts are handed to json::named, so position is the sole link between a name and its
// enumerator: "url" stands at 0 and "pdf" at 3. Reordering the list, or adding an enumerator
// anywhere but at the end, would give existing files another meaning.
constexpr std::array<std::string_view, 4> kResourceTypeNames{"url", "youtube", "audio", "pdf"};
// Ordered by the same rule as the resource types: "singlePage" is at 0, "cloudDocument" at 3.
constexpr std::array<std::string_view, 4> kRestrictionNames{"singlePage", "domain", "partialAccess", "cloudDocument"};

}  // namespace

// The pointer parameter has no name because its value is never used; its type alone selects the
// overload. The same holds for each json_record below.
constexpr auto json_record(const QzAlternative*) {
  return record("struct QzAlternative", field("id", &QzAlternative::id), field("title", &QzAlternative::title),
                field("about", &QzAlternative::about), field("right", &QzAlternative::right));
}

// The keys are the file's camel-case spelling and the members are snake case, so renaming a member
// is harmless while changing a key text changes the format.
constexpr auto json_record(const Validation*) {
  return record("struct Validation", field("matchingType", &Validation::matching_type),
                field("phrase", &Validation::phrase), field("caseSensitive", &Validation::case_sensitive));
}

// The element type of validations picks its own description, so this record doesn't repeat the
// keys of Validation.
constexpr auto json_record(const Blank*) {
  return record("struct Blank", field("guid", &Blank::guid), field("validations", &Blank::validations));
}

// The last two fields carry a third argument, the name list, because their enums appear in the
// file as words and not as numeric codes.
constexpr auto json_record(const QzOnlineResource*) {
  return record(
      "struct QzOnlineResource", field("title", &QzOnlineResource::title), field("url", &QzOnlineResource::url),
      field("type", &QzOnlineResource::type, json::named(kResourceTypeNames)),
      field("navigationRestriction", &QzOnlineResource::navigation_restriction, json::named(kRestrictionNames)));
}

// One record serves all kinds of question: keys for choices (alternatives and the choice limit)
// and for gaps (blanks) sit side by side. Nothing here checks that the filled ones suit the value
// of type, so code that uses a question has to do so.
constexpr auto json_record(const QzQuestion*) {
  using Q = QzQuestion;
  // The key is "bodyHTML" with capitals, which a mechanical conversion of body_html to camel case
  // would get wrong.
  return record("struct QzQuestion", field("about", &Q::about), field("bodyHTML", &Q::body_html),
                field("capSetting", &Q::cap_setting), field("capValue", &Q::cap_value),
                field("editorVersion", &Q::editor_version), field("id", &Q::id), field("images", &Q::images),
                field("keywords", &Q::keywords), field("matrixAbilityMask", &Q::matrix_ability_mask),
                field("maxScore", &Q::max_score), field("notes", &Q::notes),
                field("onlineResources", &Q::online_resources), field("title", &Q::title), field("type", &Q::type),
                field("alternatives", &Q::alternatives),
                field("isAlternativeChoiceLimitEnabled", &Q::is_alternative_choice_limit_enabled),
                field("alternativeChoiceLimit", &Q::alternative_choice_limit), field("blanks", &Q::blanks));
}

// Keys are listed alphabetically here, which makes a missing or doubled one easy to spot.
constexpr auto json_record(const QzExternalTool*) {
  using T = QzExternalTool;
  return record("struct QzExternalTool", field("description", &T::description), field("domainUrls", &T::domain_urls),
                field("id", &T::id), field("landingPageIsEditable", &T::landing_page_is_editable),
                field("landingPageUrl", &T::landing_page_url), field("logo", &T::logo),
                field("organizationId", &T::organization_id),
                field("partialDomainAccessUrls", &T::partial_domain_access_urls),
                field("requiredPermissions", &T::required_permissions),
                field("requiredPermissionsIsEditable", &T::required_permissions_is_editable),
                field("singlePageUrls", &T::single_page_urls), field("title", &T::title));
}

// The tool is referred to by externalToolId and not nested, so a reader of these settings has to
// look the tool up itself. The title, landingPageUrl and requiredPermissions keys also occur in
// QzExternalTool, and no step here merges the two sets of values.
constexpr auto json_record(const QzExternalToolSettings*) {
  using S = QzExternalToolSettings;
  return record("struct QzExternalToolSettings", field("id", &S::id), field("externalToolId", &S::external_tool_id),
                field("examId", &S::exam_id), field("title", &S::title), field("landingPageUrl", &S::landing_page_url),
                field("requiredPermissions", &S::required_permissions));
}

// A grade and an ability have the same fields but their own type texts.
constexpr auto json_record(const MatrixGrade*) {
  return record("struct MatrixGrade", field("id", &MatrixGrade::id), field("title", &MatrixGrade::title));
}

constexpr auto json_record(const MatrixAbility*) {
  return record("struct MatrixAbility", field("id", &MatrixAbility::id), field("title", &MatrixAbility::title));
}

// Holds the ids of a grade and an ability and not the objects. That both ids exist in the
// surrounding matrix isn't checked while reading.
constexpr auto json_record(const MatrixCriterion*) {
  return record("struct MatrixCriterion", field("gradeId", &MatrixCriterion::grade_id),
                field("abilityId", &MatrixCriterion::ability_id), field("description", &MatrixCriterion::description));
}

// Grades, abilities and criteria are separate lists within one matrix, each described by its own
// record above.
constexpr auto json_record(const GradingMatrix*) {
  using M = GradingMatrix;
  return record("struct GradingMatrix", field("id", &M::id), field("title", &M::title),
                field("description", &M::description), field("grades", &M::grades), field("abilities", &M::abilities),
                field("criteria", &M::criteria), field("templateId", &M::template_id), field("created", &M::created),
                field("updated", &M::updated), field("isArchived", &M::is_archived), field("userId", &M::user_id),
                field("organizationId", &M::organization_id), field("isEditRestricted", &M::is_edit_restricted));
}

// The four keys are also keys of QzExam, but the two records are read independently, so an entry
// and an exam with the same id may differ.
constexpr auto json_record(const QzExamListEntry*) {
  using E = QzExamListEntry;
  return record("struct QzExamListEntry", field("about", &E::about), field("id", &E::id),
                field("openBook", &E::open_book), field("title", &E::title));
}

// The 62 fields follow the alphabetical order of their keys; a new field belongs at its sorted
// place. Several facts come in pairs, such as spellcheckAllowed with spellcheckSetting, or
// gradingMatrix with gradingMatrixId. Both halves are read as they stand, and no rule here makes
// them agree.
constexpr auto json_record(const QzExam*) {
  // As in QzQuestion, some keys keep capitals that the member names lose: "aboutHTML" and
  // "importedFromQTI".
  return record(
      "struct QzExam", field("about", &QzExam::about), field("aboutHTML", &QzExam::about_html),
      field("allowExternalPaste", &QzExam::allow_external_paste), field("ancestor", &QzExam::ancestor),
      field("anonymous", &QzExam::anonymous), field("at", &QzExam::at), field("blank", &QzExam::blank),
      field("courseId", &QzExam::course_id), field("created", &QzExam::created), field("cs", &QzExam::cs),
      field("currentQuestion", &QzExam::current_question), field("defaultFontSize", &QzExam::default_font_size),
      field("deleted", &QzExam::deleted), field("duration", &QzExam::duration),
      field("durationSetting", &QzExam::duration_setting), field("editorVersion", &QzExam::editor_version),
      field("encryptionKey", &QzExam::encryption_key), field("examStatus", &QzExam::exam_status),
      field("examType", &QzExam::exam_type), field("externalToolSettings", &QzExam::external_tool_settings),
      field("externalTools", &QzExam::external_tools), field("finalHandInCount", &QzExam::final_hand_in_count),
      field("gradedHandInCount", &QzExam::graded_hand_in_count), field("gradingMatrix", &QzExam::grading_matrix),
      field("gradingMatrixId", &QzExam::grading_matrix_id), field("gradingType", &QzExam::grading_type),
      field("groupId", &QzExam::group_id), field("id", &QzExam::id),
      field("immersiveReaderAllowed", &QzExam::immersive_reader_allowed),
      field("immersiveReaderSetting", &QzExam::immersive_reader_setting),
      field("importedFromQTI", &QzExam::imported_from_qti), field("isArchived", &QzExam::is_archived),
      field("isDemo", &QzExam::is_demo), field("isGraded", &QzExam::is_graded), field("isPlanned", &QzExam::is_planned),
      field("isQuestionsLoaded", &QzExam::is_questions_loaded),
      field("lastOfflineDownload", &QzExam::last_offline_download), field("lockedFontSize", &QzExam::locked_font_size),
      field("lockedQuestionSequence", &QzExam::locked_question_sequence), field("modified", &QzExam::modified),
      field("open", &QzExam::open), field("openBook", &QzExam::open_book),
      field("organizationId", &QzExam::organization_id), field("parent", &QzExam::parent),
      field("publishedParts", &QzExam::published_parts), field("questions", &QzExam::questions),
      field("randomizedAlternatives", &QzExam::randomized_alternatives),
      field("randomizedQuestions", &QzExam::randomized_questions),
      field("remoteProctoringEnabled", &QzExam::remote_proctoring_enabled),
      field("rightToLeft", &QzExam::right_to_left), field("spellcheckAllowed", &QzExam::spellcheck_allowed),
      field("spellcheckSetting", &QzExam::spellcheck_setting), field("start", &QzExam::start),
      field("stop", &QzExam::stop), field("studentStartTime", &QzExam::student_start_time),
      field("subject", &QzExam::subject), field("textToSpeechAllowed", &QzExam::text_to_speech_allowed),
      field("textToSpeechSetting", &QzExam::text_to_speech_setting), field("title", &QzExam::title),
      field("usbAudioAllowed", &QzExam::usb_audio_allowed), field("usbAudioSetting", &QzExam::usb_audio_setting),
      field("userId", &QzExam::user_id));
}

// The root of the file, and so the type that read_text is asked for below.
constexpr auto json_record(const QzeDeprecated*) {
  return record("struct QzeDeprecated", field("examList", &QzeDeprecated::exam_list),
                field("exams", &QzeDeprecated::exams));
}

// A failure comes back as the json::Error in the expected, with no partly filled file beside it.
// The bytes are only viewed, so the caller has to keep them alive during the call.
std::expected<QzeDeprecated, json::Error> read_qze_deprecated(std::string_view bytes) {
  return json::read_text<QzeDeprecated>(bytes);
}

}  // namespace vk::models::qze_deprecated
