/*
 * Raises a stored event with its repeat count as an extra last field, unless that count is zero.
 */
#include "tracing/counted_event.h"

#include "dispatch.h"

namespace vk::tracing::detail {

void CountedEvent::log() const {
  if (repeated == 0) return;
  std::vector<Field> all = fields;
  all.push_back(field("repeated", repeated));
  dispatch_event(level, target, message, all, spans, location);
}

}  // namespace vk::tracing::detail
