#pragma once

// Builds exam-file JSON member by member, so that a test can change one value, drop a key,
// repeat it or move it, and write a record in its object or its array form.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace vk::models::testing {

// A JSON string holding `text`.
inline std::string str(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A JSON array of values that are already JSON text.
inline std::string array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// One JSON object: its members in order, values as JSON text.
class Obj {
 public:
  Obj() = default;
  Obj(std::initializer_list<std::pair<std::string, std::string>> members) : members_(members) {}

  // Replaces the value of `key` where it is, or appends the member.
  Obj& set(const std::string& key, std::string value) {
    auto it = find(key);
    if (it == members_.end()) {
      members_.emplace_back(key, std::move(value));
    } else {
      it->second = std::move(value);
    }
    return *this;
  }
  // Appends the member even when the key is there already.
  Obj& add(const std::string& key, std::string value) {
    members_.emplace_back(key, std::move(value));
    return *this;
  }
  Obj& drop(const std::string& key) {
    std::erase_if(members_, [&](const auto& member) { return member.first == key; });
    return *this;
  }
  // Moves the member to the front.
  Obj& first(const std::string& key) {
    auto it = find(key);
    if (it != members_.end()) std::rotate(members_.begin(), it, it + 1);
    return *this;
  }

  std::string text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i)
      out += (i ? "," : "") + str(members_[i].first) + ":" + members_[i].second;
    return out + "}";
  }
  // The values alone, in member order: the record's array form when the members are in
  // declaration order.
  std::string values() const {
    std::vector<std::string> values;
    for (const auto& member : members_) values.push_back(member.second);
    return array(values);
  }

 private:
  std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& key) {
    return std::find_if(members_.begin(), members_.end(), [&](const auto& member) { return member.first == key; });
  }

  std::vector<std::pair<std::string, std::string>> members_;
};

// Records with every required key, in declaration order, and no optional key.

inline Obj alternative() { return {{"id", "1"}, {"title", str("Yes")}, {"about", str("")}, {"right", "true"}}; }

inline Obj resource() {
  return {{"title", str("Docs")},
          {"url", str("https://example.org/")},
          {"type", str("url")},
          {"navigationRestriction", str("domain")}};
}

inline Obj question() {
  return {{"about", str("")},     {"bodyHTML", str("<p>Q</p>")},
          {"editorVersion", "1"}, {"id", "1"},
          {"images", "[]"},       {"matrixAbilityMask", "[]"},
          {"maxScore", "1"},      {"notes", str("")},
          {"title", str("Q1")},   {"type", "0"}};
}

inline Obj tool() {
  return {{"description", str("A calculator")},
          {"id", "3"},
          {"landingPageIsEditable", "false"},
          {"landingPageUrl", str("https://calc.example/")},
          {"logo", str("calc.png")},
          {"organizationId", "7"},
          {"requiredPermissions", "0"},
          {"requiredPermissionsIsEditable", "false"},
          {"title", str("Calculator")}};
}

inline Obj tool_settings() {
  return {{"id", "1"},
          {"externalToolId", "3"},
          {"examId", "42"},
          {"title", str("Calc")},
          {"landingPageUrl", str("")},
          {"requiredPermissions", "0"}};
}

inline Obj matrix() {
  return {{"id", "1"},
          {"title", str("M")},
          {"description", str("")},
          {"grades", "[]"},
          {"abilities", "[]"},
          {"criteria", "[]"},
          {"templateId", "0"},
          {"created", str("")},
          {"updated", str("")},
          {"isArchived", "false"},
          {"userId", "0"},
          {"organizationId", "0"},
          {"isEditRestricted", "false"}};
}

// All 62 fields of an exam in declaration order: the five optional ones hold null.
inline Obj exam() {
  return {{"about", str("About")},
          {"aboutHTML", str("<p>About</p>")},
          {"allowExternalPaste", "false"},
          {"ancestor", "0"},
          {"anonymous", "false"},
          {"at", str("")},
          {"blank", "false"},
          {"courseId", "0"},
          {"created", str("")},
          {"cs", str("")},
          {"currentQuestion", "0"},
          {"defaultFontSize", "null"},
          {"deleted", "false"},
          {"duration", "0"},
          {"durationSetting", "0"},
          {"editorVersion", "0"},
          {"encryptionKey", str("")},
          {"examStatus", "0"},
          {"examType", "null"},
          {"externalToolSettings", "null"},
          {"externalTools", "[]"},
          {"finalHandInCount", "0"},
          {"gradedHandInCount", "0"},
          {"gradingMatrix", "null"},
          {"gradingMatrixId", "0"},
          {"gradingType", "0"},
          {"groupId", "0"},
          {"id", "42"},
          {"immersiveReaderAllowed", "false"},
          {"immersiveReaderSetting", "0"},
          {"importedFromQTI", "false"},
          {"isArchived", "false"},
          {"isDemo", "false"},
          {"isGraded", "false"},
          {"isPlanned", "false"},
          {"isQuestionsLoaded", "false"},
          {"lastOfflineDownload", str("")},
          {"lockedFontSize", "null"},
          {"lockedQuestionSequence", "false"},
          {"modified", str("")},
          {"open", "false"},
          {"openBook", "false"},
          {"organizationId", "7"},
          {"parent", "0"},
          {"publishedParts", "0"},
          {"questions", "[]"},
          {"randomizedAlternatives", "false"},
          {"randomizedQuestions", "false"},
          {"remoteProctoringEnabled", "false"},
          {"rightToLeft", "false"},
          {"spellcheckAllowed", "false"},
          {"spellcheckSetting", "0"},
          {"start", str("")},
          {"stop", str("")},
          {"studentStartTime", str("")},
          {"subject", str("")},
          {"textToSpeechAllowed", "false"},
          {"textToSpeechSetting", "0"},
          {"title", str("Exam")},
          {"usbAudioAllowed", "false"},
          {"usbAudioSetting", "0"},
          {"userId", "0"}};
}

// A whole file holding the given exams and no summaries.
inline std::string file_of(const std::vector<std::string>& exams) {
  return Obj{{"examList", "[]"}, {"exams", array(exams)}}.text();
}

// The shared fixtures of C++ and frontend tests.
inline std::filesystem::path testdata(const std::string& name) {
  const char* dir = std::getenv("VK_TESTDATA_DIR");
  return std::filesystem::path(dir ? dir : "testdata") / name;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Compares a produced text with a golden file; on a difference the produced text is left in the
// test output folder under the golden file's name, to inspect or to take over.
inline ::testing::AssertionResult matches_golden(const std::string& produced, const std::string& golden_name) {
  const std::string golden = read_text(testdata(golden_name));
  if (produced == golden) return ::testing::AssertionSuccess();
  const char* out = std::getenv("VK_TEST_OUTPUT_DIR");
  const std::filesystem::path file = std::filesystem::path(out ? out : ".") / golden_name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << produced;
  return ::testing::AssertionFailure() << "differs from " << golden_name << "; the produced text is in " << file;
}

}  // namespace vk::models::testing
