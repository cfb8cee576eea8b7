#pragma once
// What the repeat counter and the rate limit keep of an event that they log later.

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracing/tracing.h"

namespace vk::tracing::detail {

// An event kept to be logged later, with the field "repeated": how many occurrences it stands for.
// It keeps the spans it was raised in, so that it is logged within them whichever thread logs it.
struct CountedEvent {
  CountedEvent(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
               const std::source_location& location)
      : level(level),
        target(target),
        message(message),
        fields(std::move(fields)),
        location(location),
        spans(current_context().spans().begin(), current_context().spans().end()) {}

  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::source_location location;
  std::vector<SpanRef> spans;
  std::uint64_t repeated = 0;

  // Logs it with its count; nothing when it stands for none.
  void log() const;
};

}  // namespace vk::tracing::detail
