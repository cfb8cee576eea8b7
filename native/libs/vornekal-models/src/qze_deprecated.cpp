#include "vornekal-models/qze_deprecated.h"

#include <array>

#include "record_reader.h"

namespace vk::models::qze_deprecated {
namespace {

using detail::optional_at;
using detail::read_code;
using detail::read_list;
using detail::read_named;
using detail::read_optional;
using detail::read_optional_list;
using detail::read_record;
using detail::read_value;
using detail::RecordShape;
using detail::Result;

template <class E>
Result read_setting(json::Reader& reader, E& out) {
  return read_code(reader, out, from_code<E>);
}

template <class E>
Result read_optional_setting(json::Reader& reader, std::optional<E>& out) {
  return read_optional(reader, out, [](json::Reader& r, E& value) { return read_setting(r, value); });
}

constexpr std::array<std::string_view, 4> kResourceTypeNames{"url", "youtube", "audio", "pdf"};
constexpr std::array<std::string_view, 4> kRestrictionNames{"singlePage", "domain", "partialAccess", "cloudDocument"};

}  // namespace

// The record readers are found by argument-dependent lookup from the list and optional readers.

Result read_value(json::Reader& reader, QzAlternative& out) {
  static constexpr std::array<std::string_view, 4> keys{"id", "title", "about", "right"};
  static constexpr RecordShape shape{"struct QzAlternative", "struct QzAlternative with 4 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.id);
      case 1: return read_value(reader, out.title);
      case 2: return read_value(reader, out.about);
      default: return read_value(reader, out.right);
    }
  });
}

Result read_value(json::Reader& reader, Validation& out) {
  static constexpr std::array<std::string_view, 3> keys{"matchingType", "phrase", "caseSensitive"};
  static constexpr RecordShape shape{"struct Validation", "struct Validation with 3 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_setting(reader, out.matching_type);
      case 1: return read_value(reader, out.phrase);
      default: return read_value(reader, out.case_sensitive);
    }
  });
}

Result read_value(json::Reader& reader, Blank& out) {
  static constexpr std::array<std::string_view, 2> keys{"guid", "validations"};
  static constexpr RecordShape shape{"struct Blank", "struct Blank with 2 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    if (field == 0) return read_value(reader, out.guid);
    return read_list(reader, out.validations);
  });
}

Result read_value(json::Reader& reader, QzOnlineResource& out) {
  static constexpr std::array<std::string_view, 4> keys{"title", "url", "type", "navigationRestriction"};
  static constexpr RecordShape shape{"struct QzOnlineResource", "struct QzOnlineResource with 4 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.title);
      case 1: return read_value(reader, out.url);
      case 2: return read_named(reader, out.type, kResourceTypeNames);
      default: return read_named(reader, out.navigation_restriction, kRestrictionNames);
    }
  });
}

Result read_value(json::Reader& reader, QzQuestion& out) {
  static constexpr std::array<std::string_view, 18> keys{
      "about",   "bodyHTML",        "capSetting", "capValue", "editorVersion",
      "id",      "images",          "keywords",   "matrixAbilityMask", "maxScore",
      "notes",   "onlineResources", "title",      "type",     "alternatives",
      "isAlternativeChoiceLimitEnabled", "alternativeChoiceLimit", "blanks"};
  static constexpr RecordShape shape{"struct QzQuestion", "struct QzQuestion with 18 elements", keys,
                                     optional_at(2, 3, 7, 11, 14, 15, 16, 17)};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.about);
      case 1: return read_value(reader, out.body_html);
      case 2: return read_optional_setting(reader, out.cap_setting);
      case 3: return read_optional(reader, out.cap_value);
      case 4: return read_value(reader, out.editor_version);
      case 5: return read_value(reader, out.id);
      case 6: return read_list(reader, out.images);
      case 7: return read_optional_list(reader, out.keywords);
      case 8: return read_list(reader, out.matrix_ability_mask);
      case 9: return read_value(reader, out.max_score);
      case 10: return read_value(reader, out.notes);
      case 11: return read_optional_list(reader, out.online_resources);
      case 12: return read_value(reader, out.title);
      case 13: return read_setting(reader, out.type);
      case 14: return read_optional_list(reader, out.alternatives);
      case 15: return read_optional(reader, out.is_alternative_choice_limit_enabled);
      case 16: return read_optional(reader, out.alternative_choice_limit);
      default: return read_optional_list(reader, out.blanks);
    }
  });
}

Result read_value(json::Reader& reader, QzExternalTool& out) {
  static constexpr std::array<std::string_view, 12> keys{
      "description",    "domainUrls", "id",     "landingPageIsEditable",
      "landingPageUrl", "logo",       "organizationId", "partialDomainAccessUrls",
      "requiredPermissions", "requiredPermissionsIsEditable", "singlePageUrls", "title"};
  static constexpr RecordShape shape{"struct QzExternalTool", "struct QzExternalTool with 12 elements", keys,
                                     optional_at(1, 7, 10)};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.description);
      case 1: return read_optional_list(reader, out.domain_urls);
      case 2: return read_value(reader, out.id);
      case 3: return read_value(reader, out.landing_page_is_editable);
      case 4: return read_value(reader, out.landing_page_url);
      case 5: return read_value(reader, out.logo);
      case 6: return read_value(reader, out.organization_id);
      case 7: return read_optional_list(reader, out.partial_domain_access_urls);
      case 8: return read_value(reader, out.required_permissions);
      case 9: return read_value(reader, out.required_permissions_is_editable);
      case 10: return read_optional_list(reader, out.single_page_urls);
      default: return read_value(reader, out.title);
    }
  });
}

Result read_value(json::Reader& reader, QzExternalToolSettings& out) {
  static constexpr std::array<std::string_view, 6> keys{"id",    "externalToolId", "examId",
                                                        "title", "landingPageUrl", "requiredPermissions"};
  static constexpr RecordShape shape{"struct QzExternalToolSettings", "struct QzExternalToolSettings with 6 elements",
                                     keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.id);
      case 1: return read_value(reader, out.external_tool_id);
      case 2: return read_value(reader, out.exam_id);
      case 3: return read_value(reader, out.title);
      case 4: return read_value(reader, out.landing_page_url);
      default: return read_value(reader, out.required_permissions);
    }
  });
}

// A grade and an ability have the same fields but their own type texts.
template <class Record>
Result read_id_and_title(json::Reader& reader, Record& out, const RecordShape& shape) {
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    if (field == 0) return read_value(reader, out.id);
    return read_value(reader, out.title);
  });
}

constexpr std::array<std::string_view, 2> kIdAndTitle{"id", "title"};

Result read_value(json::Reader& reader, MatrixGrade& out) {
  static constexpr RecordShape shape{"struct MatrixGrade", "struct MatrixGrade with 2 elements", kIdAndTitle};
  return read_id_and_title(reader, out, shape);
}

Result read_value(json::Reader& reader, MatrixAbility& out) {
  static constexpr RecordShape shape{"struct MatrixAbility", "struct MatrixAbility with 2 elements", kIdAndTitle};
  return read_id_and_title(reader, out, shape);
}

Result read_value(json::Reader& reader, MatrixCriterion& out) {
  static constexpr std::array<std::string_view, 3> keys{"gradeId", "abilityId", "description"};
  static constexpr RecordShape shape{"struct MatrixCriterion", "struct MatrixCriterion with 3 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.grade_id);
      case 1: return read_value(reader, out.ability_id);
      default: return read_value(reader, out.description);
    }
  });
}

Result read_value(json::Reader& reader, GradingMatrix& out) {
  static constexpr std::array<std::string_view, 13> keys{
      "id",      "title",   "description", "grades", "abilities", "criteria",        "templateId",
      "created", "updated", "isArchived",  "userId", "organizationId", "isEditRestricted"};
  static constexpr RecordShape shape{"struct GradingMatrix", "struct GradingMatrix with 13 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.id);
      case 1: return read_value(reader, out.title);
      case 2: return read_value(reader, out.description);
      case 3: return read_list(reader, out.grades);
      case 4: return read_list(reader, out.abilities);
      case 5: return read_list(reader, out.criteria);
      case 6: return read_value(reader, out.template_id);
      case 7: return read_value(reader, out.created);
      case 8: return read_value(reader, out.updated);
      case 9: return read_value(reader, out.is_archived);
      case 10: return read_value(reader, out.user_id);
      case 11: return read_value(reader, out.organization_id);
      default: return read_value(reader, out.is_edit_restricted);
    }
  });
}

Result read_value(json::Reader& reader, QzExamListEntry& out) {
  static constexpr std::array<std::string_view, 4> keys{"about", "id", "openBook", "title"};
  static constexpr RecordShape shape{"struct QzExamListEntry", "struct QzExamListEntry with 4 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.about);
      case 1: return read_value(reader, out.id);
      case 2: return read_value(reader, out.open_book);
      default: return read_value(reader, out.title);
    }
  });
}

Result read_value(json::Reader& reader, QzExam& out) {
  static constexpr std::array<std::string_view, 62> keys{
      "about",
      "aboutHTML",
      "allowExternalPaste",
      "ancestor",
      "anonymous",
      "at",
      "blank",
      "courseId",
      "created",
      "cs",
      "currentQuestion",
      "defaultFontSize",
      "deleted",
      "duration",
      "durationSetting",
      "editorVersion",
      "encryptionKey",
      "examStatus",
      "examType",
      "externalToolSettings",
      "externalTools",
      "finalHandInCount",
      "gradedHandInCount",
      "gradingMatrix",
      "gradingMatrixId",
      "gradingType",
      "groupId",
      "id",
      "immersiveReaderAllowed",
      "immersiveReaderSetting",
      "importedFromQTI",
      "isArchived",
      "isDemo",
      "isGraded",
      "isPlanned",
      "isQuestionsLoaded",
      "lastOfflineDownload",
      "lockedFontSize",
      "lockedQuestionSequence",
      "modified",
      "open",
      "openBook",
      "organizationId",
      "parent",
      "publishedParts",
      "questions",
      "randomizedAlternatives",
      "randomizedQuestions",
      "remoteProctoringEnabled",
      "rightToLeft",
      "spellcheckAllowed",
      "spellcheckSetting",
      "start",
      "stop",
      "studentStartTime",
      "subject",
      "textToSpeechAllowed",
      "textToSpeechSetting",
      "title",
      "usbAudioAllowed",
      "usbAudioSetting",
      "userId",
  };
  static constexpr RecordShape shape{"struct QzExam", "struct QzExam with 62 elements", keys,
                                     optional_at(11, 18, 19, 23, 37)};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    switch (field) {
      case 0: return read_value(reader, out.about);
      case 1: return read_value(reader, out.about_html);
      case 2: return read_value(reader, out.allow_external_paste);
      case 3: return read_value(reader, out.ancestor);
      case 4: return read_value(reader, out.anonymous);
      case 5: return read_value(reader, out.at);
      case 6: return read_value(reader, out.blank);
      case 7: return read_value(reader, out.course_id);
      case 8: return read_value(reader, out.created);
      case 9: return read_value(reader, out.cs);
      case 10: return read_value(reader, out.current_question);
      case 11: return read_optional(reader, out.default_font_size);
      case 12: return read_value(reader, out.deleted);
      case 13: return read_value(reader, out.duration);
      case 14: return read_setting(reader, out.duration_setting);
      case 15: return read_value(reader, out.editor_version);
      case 16: return read_value(reader, out.encryption_key);
      case 17: return read_setting(reader, out.exam_status);
      case 18: return read_optional(reader, out.exam_type);
      case 19: return read_optional_list(reader, out.external_tool_settings);
      case 20: return read_list(reader, out.external_tools);
      case 21: return read_value(reader, out.final_hand_in_count);
      case 22: return read_value(reader, out.graded_hand_in_count);
      case 23: return read_optional(reader, out.grading_matrix);
      case 24: return read_value(reader, out.grading_matrix_id);
      case 25: return read_setting(reader, out.grading_type);
      case 26: return read_value(reader, out.group_id);
      case 27: return read_value(reader, out.id);
      case 28: return read_value(reader, out.immersive_reader_allowed);
      case 29: return read_setting(reader, out.immersive_reader_setting);
      case 30: return read_value(reader, out.imported_from_qti);
      case 31: return read_value(reader, out.is_archived);
      case 32: return read_value(reader, out.is_demo);
      case 33: return read_value(reader, out.is_graded);
      case 34: return read_value(reader, out.is_planned);
      case 35: return read_value(reader, out.is_questions_loaded);
      case 36: return read_value(reader, out.last_offline_download);
      case 37: return read_optional(reader, out.locked_font_size);
      case 38: return read_value(reader, out.locked_question_sequence);
      case 39: return read_value(reader, out.modified);
      case 40: return read_value(reader, out.open);
      case 41: return read_value(reader, out.open_book);
      case 42: return read_value(reader, out.organization_id);
      case 43: return read_value(reader, out.parent);
      case 44: return read_value(reader, out.published_parts);
      case 45: return read_list(reader, out.questions);
      case 46: return read_value(reader, out.randomized_alternatives);
      case 47: return read_value(reader, out.randomized_questions);
      case 48: return read_value(reader, out.remote_proctoring_enabled);
      case 49: return read_value(reader, out.right_to_left);
      case 50: return read_value(reader, out.spellcheck_allowed);
      case 51: return read_setting(reader, out.spellcheck_setting);
      case 52: return read_value(reader, out.start);
      case 53: return read_value(reader, out.stop);
      case 54: return read_value(reader, out.student_start_time);
      case 55: return read_value(reader, out.subject);
      case 56: return read_value(reader, out.text_to_speech_allowed);
      case 57: return read_setting(reader, out.text_to_speech_setting);
      case 58: return read_value(reader, out.title);
      case 59: return read_value(reader, out.usb_audio_allowed);
      case 60: return read_setting(reader, out.usb_audio_setting);
      default: return read_value(reader, out.user_id);
    }
  });
}

Result read_value(json::Reader& reader, QzeDeprecated& out) {
  static constexpr std::array<std::string_view, 2> keys{"examList", "exams"};
  static constexpr RecordShape shape{"struct QzeDeprecated", "struct QzeDeprecated with 2 elements", keys};
  return read_record(reader, shape, [&](std::size_t field) -> Result {
    if (field == 0) return read_list(reader, out.exam_list);
    return read_list(reader, out.exams);
  });
}

std::expected<QzeDeprecated, json::Error> read_qze_deprecated(std::string_view bytes) {
  return detail::read_text<QzeDeprecated>(bytes,
                                          [](json::Reader& reader, QzeDeprecated& file) { return read_value(reader, file); });
}

}  // namespace vk::models::qze_deprecated
