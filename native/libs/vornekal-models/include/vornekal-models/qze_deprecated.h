#pragma once

// The deprecated exam file, as exam files on USB disks hold it: a list of exam summaries and the
// exams themselves with their questions, external tools and grading matrix. The program only
// reads this format. Reading is strict and all-or-nothing: keys are matched exactly, keys a
// record does not declare are skipped with their values, a repeated key or an absent required
// key fails, and the first failure ends the read of the whole file with the JSON reader's error.
// Every record may also be given as a JSON array of its values in declaration order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace vk::models::qze_deprecated {

// ---- setting codes ----------------------------------------------------------------------------
// Stored as small integers; the format gives the values no names. Where the conversion into the
// current exam record maps a code, the name says what it becomes; the others are named by code.

enum class QzDurationSetting : std::uint8_t { Off = 0, On = 1, OnAdjustable = 2 };
enum class QzExamStatus : std::uint8_t {
  ReadyToStart = 0,
  ReadyToStartSoon = 1,
  Started = 2,
  HandedIn = 3,
  Code4 = 4,
  Code5 = 5,
};
enum class QzAccessibilitySetting : std::uint8_t { Code0 = 0, Code1 = 1, Code2 = 2 };
enum class QzGradingType : std::uint8_t { Code0 = 0, Code1 = 1 };
enum class QzQuestionType : std::uint8_t { Textual = 0, SingleChoice = 1, MultipleChoice = 2, WordGap = 3 };
enum class MatchingType : std::uint8_t { Unspecified = 0, Exact = 1, Contains = 2 };
enum class QzCapSetting : std::uint8_t { None = 0, Soft = 1, Hard = 2 };

// How many codes each enum holds (0 to count - 1) and the text of a code outside them.
struct CodeRow {
  std::uint8_t count;
  std::string_view failure;
};
constexpr CodeRow code_row(QzDurationSetting) { return {3, "Invalid value for QzDurationSetting: "}; }
constexpr CodeRow code_row(QzExamStatus) { return {6, "Invalid value for QzExamStatus: "}; }
constexpr CodeRow code_row(QzAccessibilitySetting) { return {3, "Invalid value for QzAccessibilitySetting: "}; }
constexpr CodeRow code_row(QzGradingType) { return {2, "Invalid value for QzGradingType: "}; }
constexpr CodeRow code_row(QzQuestionType) { return {4, "Invalid value for QzQuestionType: "}; }
constexpr CodeRow code_row(MatchingType) { return {3, "Invalid value for MatchingType: "}; }
constexpr CodeRow code_row(QzCapSetting) { return {3, "Invalid value for QzCapSetting: "}; }

// The enum value of a code, or the enum's failure text followed by the code in decimal.
template <class E>
std::expected<E, std::string> from_code(std::uint8_t code) {
  constexpr CodeRow row = code_row(E{});
  if (code < row.count) return static_cast<E>(code);
  return std::unexpected(std::string(row.failure) + std::to_string(code));
}

// Given by name in the file: "url", "youtube", "audio", "pdf".
enum class QzOnlineResourceType : std::uint8_t { Url = 0, Youtube = 1, Audio = 2, Pdf = 3 };
// Given by name in the file: "singlePage", "domain", "partialAccess", "cloudDocument".
enum class QzNavigationRestriction : std::uint8_t { SinglePage = 0, Domain = 1, PartialAccess = 2, CloudDocument = 3 };

// ---- questions --------------------------------------------------------------------------------

struct QzAlternative {
  std::int64_t id = 0;
  std::string title;
  std::string about;
  bool right = false;
};

struct Validation {
  MatchingType matching_type{};
  std::string phrase;
  bool case_sensitive = false;
};

struct Blank {
  std::string guid;
  std::vector<Validation> validations;
};

struct QzOnlineResource {
  std::string title;
  std::string url;
  QzOnlineResourceType type{};
  QzNavigationRestriction navigation_restriction{};
};

struct QzQuestion {
  std::string about;
  std::string body_html;
  std::optional<QzCapSetting> cap_setting;
  std::optional<std::int32_t> cap_value;
  std::int32_t editor_version = 0;
  std::int64_t id = 0;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> keywords;
  std::vector<std::uint32_t> matrix_ability_mask;
  double max_score = 0;
  std::string notes;
  std::optional<std::vector<QzOnlineResource>> online_resources;
  std::string title;
  QzQuestionType type{};
  std::optional<std::vector<QzAlternative>> alternatives;
  std::optional<bool> is_alternative_choice_limit_enabled;
  std::optional<std::int64_t> alternative_choice_limit;
  std::optional<std::vector<Blank>> blanks;
};

// ---- external tools and grading matrix --------------------------------------------------------

struct QzExternalTool {
  std::string description;
  std::optional<std::vector<std::string>> domain_urls;
  std::int64_t id = 0;
  bool landing_page_is_editable = false;
  std::string landing_page_url;
  std::string logo;
  std::int64_t organization_id = 0;
  std::optional<std::vector<std::string>> partial_domain_access_urls;
  std::int32_t required_permissions = 0;
  bool required_permissions_is_editable = false;
  std::optional<std::vector<std::string>> single_page_urls;
  std::string title;
};

struct QzExternalToolSettings {
  std::uint32_t id = 0;
  std::uint32_t external_tool_id = 0;
  std::uint32_t exam_id = 0;
  std::string title;
  std::string landing_page_url;
  std::uint32_t required_permissions = 0;
};

struct MatrixGrade {
  std::uint32_t id = 0;
  std::string title;
};

struct MatrixAbility {
  std::uint32_t id = 0;
  std::string title;
};

struct MatrixCriterion {
  std::uint32_t grade_id = 0;
  std::uint32_t ability_id = 0;
  std::string description;
};

struct GradingMatrix {
  std::uint32_t id = 0;
  std::string title;
  std::string description;
  std::vector<MatrixGrade> grades;
  std::vector<MatrixAbility> abilities;
  std::vector<MatrixCriterion> criteria;
  std::uint32_t template_id = 0;
  std::string created;
  std::string updated;
  bool is_archived = false;
  std::uint32_t user_id = 0;
  std::uint32_t organization_id = 0;
  bool is_edit_restricted = false;
};

// ---- exams and the whole file -----------------------------------------------------------------

struct QzExamListEntry {
  std::string about;
  std::uint32_t id = 0;
  bool open_book = false;
  std::string title;
};

struct QzExam {
  std::string about;
  std::string about_html;
  bool allow_external_paste = false;
  std::uint32_t ancestor = 0;
  bool anonymous = false;
  std::string at;
  bool blank = false;
  std::uint32_t course_id = 0;
  std::string created;
  std::string cs;
  std::uint32_t current_question = 0;
  std::optional<std::uint32_t> default_font_size;
  bool deleted = false;
  std::uint64_t duration = 0;  // nanoseconds
  QzDurationSetting duration_setting{};
  std::uint32_t editor_version = 0;
  std::string encryption_key;
  QzExamStatus exam_status{};
  std::optional<std::uint32_t> exam_type;
  std::optional<std::vector<QzExternalToolSettings>> external_tool_settings;
  std::vector<QzExternalTool> external_tools;
  std::uint32_t final_hand_in_count = 0;
  std::uint32_t graded_hand_in_count = 0;
  std::optional<GradingMatrix> grading_matrix;
  std::uint32_t grading_matrix_id = 0;
  QzGradingType grading_type{};
  std::uint32_t group_id = 0;
  std::int64_t id = 0;
  bool immersive_reader_allowed = false;
  QzAccessibilitySetting immersive_reader_setting{};
  bool imported_from_qti = false;
  bool is_archived = false;
  bool is_demo = false;
  bool is_graded = false;
  bool is_planned = false;
  bool is_questions_loaded = false;
  std::string last_offline_download;
  std::optional<bool> locked_font_size;
  bool locked_question_sequence = false;
  std::string modified;
  bool open = false;
  bool open_book = false;
  std::int64_t organization_id = 0;
  std::uint32_t parent = 0;
  std::uint32_t published_parts = 0;
  std::vector<QzQuestion> questions;
  bool randomized_alternatives = false;
  bool randomized_questions = false;
  bool remote_proctoring_enabled = false;
  bool right_to_left = false;
  bool spellcheck_allowed = false;
  QzAccessibilitySetting spellcheck_setting{};
  std::string start;
  std::string stop;
  std::string student_start_time;
  std::string subject;
  bool text_to_speech_allowed = false;
  QzAccessibilitySetting text_to_speech_setting{};
  std::string title;
  bool usb_audio_allowed = false;
  QzAccessibilitySetting usb_audio_setting{};
  std::uint32_t user_id = 0;
};

struct QzeDeprecated {
  std::vector<QzExamListEntry> exam_list;
  std::vector<QzExam> exams;
};

// Reads the whole content of one exam file. Whitespace may surround the top record; anything
// else after it fails with "trailing characters". The error's text() ends with the position.
std::expected<QzeDeprecated, json::Error> read_qze_deprecated(std::string_view bytes);

}  // namespace vk::models::qze_deprecated
