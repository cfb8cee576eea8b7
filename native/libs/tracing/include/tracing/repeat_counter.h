#pragma once
// Keeps a failure that comes back unchanged, such as a backend out of reach that is tried every
// few seconds, from writing the same line again and again: the first event is logged in full,
// identical ones after it are only counted, and the count is logged when the run ends, as the
// last event again with the field "repeated" (the number of events not logged). A run ends at a
// different event, which is then logged in full, when the caller says the failure has gone
// (`end()`, on the next success), so the first line after a change is always whole, or when the
// counter goes.
//
//   vk::tracing::RepeatCounter ping_failures;   // one per line that a success ends
//   VK_WARN_COUNTED(ping_failures, "grpc::ping_service", "Ping failed", vk::tracing::field("error", text));
//   ping_failures.end();                         // back online: "Ping failed error=... repeated=719"
//
// Unlike RateLimit, which bounds a kind of event in time whatever it says, this compares what the
// events say and knows nothing of time: an hour of identical failures is one line, and its count.

#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/counted_event.h"
#include "tracing/tracing.h"

namespace vk::tracing {

class RepeatCounter {
 public:
  RepeatCounter() = default;
  // Ends the run that is still going, so that its count reaches the log: a counter must go
  // before the log's writers do. A counter that is never destroyed is ended with end().
  ~RepeatCounter();
  RepeatCounter(const RepeatCounter&) = delete;
  RepeatCounter& operator=(const RepeatCounter&) = delete;

  // Logs the event, after the count of the run it ends, unless it is the run's event again,
  // which is only counted. Safe to call from several threads at once.
  void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
             const std::source_location& location);
  // The failure has gone: logs the run's count, if it counted any, and starts afresh.
  void end();

 private:
  std::mutex mutex_;
  std::optional<detail::CountedEvent> run_;
};

}  // namespace vk::tracing

// Raises the event through `counter`: in full, or only counted when it repeats the last one.
// Neither the message nor the fields are evaluated when no layer wants the level.
#define VK_EVENT_COUNTED(counter, level, target, message, ...)                                 \
  do {                                                                                         \
    if (::vk::tracing::enabled(level))                                                         \
      (counter).event(level, target, message, {__VA_ARGS__}, std::source_location::current()); \
  } while (false)
#define VK_INFO_COUNTED(counter, target, message, ...) \
  VK_EVENT_COUNTED(counter, ::vk::tracing::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_WARN_COUNTED(counter, target, message, ...) \
  VK_EVENT_COUNTED(counter, ::vk::tracing::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_ERROR_COUNTED(counter, target, message, ...) \
  VK_EVENT_COUNTED(counter, ::vk::tracing::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
