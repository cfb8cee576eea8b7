/*
 * Collapses a run of identical events: the first is logged at once, the following ones are only
 * counted, and the count is logged when a different event arrives or the counter ends. The mutex
 * guards the current run alone; logging happens after it is released.
 */
#include "tracing/repeat_counter.h"

#include <algorithm>
#include <utility>

namespace vk::tracing {
namespace {

bool same_fields(const std::vector<Field>& a, const std::vector<Field>& b) {
  return std::ranges::equal(a, b,
                            [](const Field& x, const Field& y) { return x.name == y.name && x.value == y.value; });
}

}  // namespace

void RepeatCounter::event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                          const std::source_location& location) {
  std::optional<detail::CountedEvent> ended;
  {
    std::lock_guard lock(mutex_);
    if (run_ && run_->level == level && run_->target == target && run_->message == message &&
        same_fields(run_->fields, fields)) {
      ++run_->repeated;
      return;
    }
    // The fields are copied, not moved, because the same event is still dispatched below.
    ended = std::exchange(run_, detail::CountedEvent(level, target, message, fields, location));
  }
  // The ended run comes first, so its count precedes the event that broke it.
  if (ended) ended->log();
  detail::dispatch_event(level, target, message, fields, location);
}

RepeatCounter::~RepeatCounter() { end(); }

void RepeatCounter::end() {
  std::optional<detail::CountedEvent> ended;
  {
    std::lock_guard lock(mutex_);
    ended = std::exchange(run_, std::nullopt);
  }
  if (ended) ended->log();
}

}  // namespace vk::tracing
