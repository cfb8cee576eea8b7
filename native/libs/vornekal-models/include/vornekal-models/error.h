#pragma once

// The error of the exam and answer file conversions. Reading a file fails with the JSON
// reader's own error (json::Error) instead.

#include <string>
#include <utility>

namespace vk::models {

class Error {
 public:
  enum class Kind {
    NoExam,      // "no exam found inside QzeDeprecated"
    Unwritable,  // the JSON writer's text, such as "Invalid variant 4"
  };

  static Error no_exam() { return Error(Kind::NoExam, "no exam found inside QzeDeprecated"); }
  static Error unwritable(std::string writer_text) { return Error(Kind::Unwritable, std::move(writer_text)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace vk::models
