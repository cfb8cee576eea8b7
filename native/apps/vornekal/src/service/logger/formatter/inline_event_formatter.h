#pragma once
// The console rendering of the development environment: the whole metadata store as
// "[key=value] " pieces, then the event over several lines (time, level, target, message and
// fields; source location; enclosing spans, innermost first) and an empty line.

#include <string>

#include "tracing/tracing.h"

namespace vk::app::service::logger {

class InlineEventFormatter {
 public:
  explicit InlineEventFormatter(bool colours) : colours_(colours) {}

  std::string format(const tracing::Event& event) const;

 private:
  bool colours_;
};

// Whether NO_COLOR asks for plain text: present with a non-empty value.
bool no_color_requested(const char* value);

}  // namespace vk::app::service::logger
