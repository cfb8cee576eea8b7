#pragma once
// What the repeat counter and the rate limit keep of an event that they log later.

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "tracing/tracing.h"

namespace vk::tracing::detail {

// An event kept to be logged later, with the field "repeated": how many occurrences it stands for.
struct CountedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::source_location location;
  std::uint64_t repeated = 0;

  // Logs it with its count; nothing when it stands for none.
  void log() const;
};

}  // namespace vk::tracing::detail
