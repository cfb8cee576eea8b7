#pragma once

// The error of the disk plugin: an endpoint's failure, whose text is its cause's own message,
// or a command's failure with the text the frontend receives.

#include <string>
#include <utility>

namespace vk::io_plugin {

class Error {
 public:
  enum class Kind {
    Endpoint,          // the cause: a file system message, a pattern compiler message, ...
    EndpointNotFound,  // "Endpoint with ID {id} not found"
    ReadFromEndpoint,  // "Failed to read from endpoint {id}: {cause}"
    WriteToEndpoint,   // "Failed to write to endpoint {id}: {cause}"
    DeserializeQze,    // "Failed to deserialize QzeDeprecated from {file}: {cause}"
    NoExam,            // "no exam found inside QzeDeprecated from {file}"
    SerializeQze,      // "Failed to serialize Qze from {file}: {cause}"
    SavedState,        // the JSON reader's message about the saved state
  };

  static Error endpoint(std::string cause) { return Error(Kind::Endpoint, {}, std::move(cause)); }
  static Error endpoint_not_found(std::string id) { return Error(Kind::EndpointNotFound, std::move(id), {}); }
  static Error read_from_endpoint(std::string id, const Error& cause) {
    return Error(Kind::ReadFromEndpoint, std::move(id), cause.message());
  }
  static Error write_to_endpoint(std::string id, const Error& cause) {
    return Error(Kind::WriteToEndpoint, std::move(id), cause.message());
  }
  // The conversions of one exam file name it (`file`): one bad file fails a whole read, and the
  // student has to know which file to take away.
  static Error deserialize_qze(std::string file, std::string cause) {
    return Error(Kind::DeserializeQze, {}, std::move(cause), std::move(file));
  }
  static Error no_exam(std::string file, std::string text) {
    return Error(Kind::NoExam, {}, std::move(text), std::move(file));
  }
  static Error serialize_qze(std::string file, std::string cause) {
    return Error(Kind::SerializeQze, {}, std::move(cause), std::move(file));
  }
  static Error saved_state(std::string cause) { return Error(Kind::SavedState, {}, std::move(cause)); }

  Kind kind() const { return kind_; }
  // The endpoint id as the frontend sent it, where the error names one.
  const std::string& id() const { return id_; }
  std::string message() const;

 private:
  Error(Kind kind, std::string id, std::string cause, std::string file = {})
      : kind_(kind), id_(std::move(id)), cause_(std::move(cause)), file_(std::move(file)) {}

  Kind kind_;
  std::string id_;
  std::string cause_;
  std::string file_;
};

}  // namespace vk::io_plugin
