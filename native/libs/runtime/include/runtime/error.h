#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

namespace vk::runtime {

// The one error type of the runtime library. Each kind has a fixed message; `detail` carries the
// underlying cause where there is one (a panic's text, an errno description).
class Error {
 public:
  enum class Kind {
    TimedOut,     // "deadline has elapsed"
    Cancelled,    // "task was cancelled"
    Panicked,     // "task panicked"
    Closed,       // "channel closed"
    Full,         // "channel full"
    Empty,        // "channel empty"
    Lagged,       // "channel lagged", detail: how many messages were missed
    SpawnFailed,  // "failed to start process"
    Io,           // "i/o error"
  };

  explicit Error(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  static Error panicked(std::string message, std::optional<std::source_location> where);
  static Error lagged(std::uint64_t skipped);
  // An i/o failure with the system's error code behind it and a text that says what failed.
  static Error io(int os_code, std::string detail);

  Kind kind() const { return kind_; }
  // The cause: a panic's message, the system error text of an i/o failure.
  const std::string& detail() const { return detail_; }
  // Where a panic was raised, when it was raised through vk::runtime::panic.
  const std::optional<std::source_location>& location() const { return location_; }
  // Messages a lagging broadcast receiver missed.
  std::uint64_t skipped() const { return skipped_; }
  // The system's error code of an i/o failure made with io(); 0 otherwise.
  int os_code() const { return os_code_; }

  // The kind's fixed message.
  std::string_view message() const;
  // The fixed message followed by ": " and the detail when there is one.
  std::string to_string() const;

  bool operator==(Kind kind) const { return kind_ == kind; }

 private:
  Kind kind_;
  std::string detail_;
  std::optional<std::source_location> location_;
  std::uint64_t skipped_ = 0;
  int os_code_ = 0;
};

}  // namespace vk::runtime
