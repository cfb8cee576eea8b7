/*
 * Builds the errors that carry extra data and turns errors into text: a fixed phrase for the kind,
 * followed by the detail when there is one.
 */
#include "runtime/error.h"

#include <fmt/format.h>

namespace vk::runtime {

Error Error::panicked(std::string message, std::optional<std::source_location> where) {
  Error error(Kind::Panicked, std::move(message));
  error.location_ = where;
  return error;
}

Error Error::lagged(std::uint64_t skipped) {
  // The count is kept both as text, so that to_string() gives "channel lagged: 3", and as a number
  // in skipped_.
  Error error(Kind::Lagged, std::to_string(skipped));
  error.skipped_ = skipped;
  return error;
}

Error Error::io(int os_code, std::string detail) {
  Error error(Kind::Io, std::move(detail));
  error.os_code_ = os_code;
  return error;
}

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::TimedOut: return "deadline has elapsed";
    case Kind::Cancelled: return "task was cancelled";
    case Kind::Panicked: return "task panicked";
    case Kind::Closed: return "channel closed";
    case Kind::Full: return "channel full";
    case Kind::Empty: return "channel empty";
    case Kind::Lagged: return "channel lagged";
    case Kind::SpawnFailed: return "failed to start process";
    case Kind::Io: return "i/o error";
  }
  // Reached only if kind_ holds a value that has no case above.
  return "unknown error";
}

std::string Error::to_string() const {
  if (detail_.empty()) return std::string(message());
  return fmt::format("{}: {}", message(), detail_);
}

}  // namespace vk::runtime
