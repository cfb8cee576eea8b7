#pragma once
// Keeps a kind of event that outside callers can repeat at will from flooding the log: the first
// of a run (or the first `burst`, for a kind that legitimately comes several at once) is logged in
// full and the repeats within the interval are held back. Once the interval has ended, the last
// of them is logged in full with the field "repeated", how many were held back (it among them):
// at the interval's end, when the limit's clock wakes it, or before the next occurrence if that
// comes first, so that a flood never hides the event that follows it, even when nothing follows
// that. The first occurrence after an interval is logged in full; while a flood goes on, that
// makes one event in full and one line of the held-back ones an interval. A kind that stays quiet
// for a whole interval starts a new run, with its burst.
//
//   vk::tracing::RateLimit refusals;                   // one per kind of event
//   VK_WARN_LIMITED(refusals, "shell", "refused a caller", vk::tracing::field("who", who));
//
// logs "refused a caller who=..." for the first; at the end of the minute, the last caller refused
// after it, with "repeated=N". A limit that goes while it holds events back logs them as it goes,
// after any wake-up that is logging its line: what it held is in the log once it has gone.
// Nothing else logs them: a limit with static storage, or one that is never destroyed before the
// process ends (the application ends with _Exit), loses what it holds in every run. Give each
// limit an owner that ends before the log's writers are released.
// A text that an outside caller chose goes into a field through `clipped`, so that one line stays
// short too; a secret goes in only through `redacted`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/flush_clock.h"
#include "tracing/tracing.h"

namespace vk::tracing {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(Clock::duration interval = std::chrono::minutes(1), std::uint64_t burst = 1,
                     FlushClock& clock = steady_flush_clock());
  // Logs what it still holds back, once a wake-up that is logging its line has done so.
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Logs one occurrence in full, or holds it back; safe to call from several threads at once.
  void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
             const std::source_location& location);

 private:
  struct State;
  // Logs what an interval that has ended held back, or asks to be woken again at its end.
  static void wake(const std::weak_ptr<State>& weak);

  std::shared_ptr<State> state_;
};

// The most of an outside caller's text that one log line holds.
inline constexpr std::size_t kClippedTextLimit = 1024;

// `text` as a log line may hold it: up to `limit` bytes, cut at a character boundary, followed by
// "… (N bytes)" with its whole length when it is longer.
std::string clipped(std::string_view text, std::size_t limit = kClippedTextLimit);

// "<redacted, 5 bytes>": what a log line holds in place of a secret, its length alone.
std::string redacted(std::string_view text);

}  // namespace vk::tracing

// Raises the event through `limit`: in full, or held back to be logged at the end of its interval.
// Neither the message nor the fields are evaluated when no layer wants the level.
#define VK_EVENT_LIMITED(limit, level, target, message, ...)                                 \
  do {                                                                                       \
    if (::vk::tracing::enabled(level))                                                       \
      (limit).event(level, target, message, {__VA_ARGS__}, std::source_location::current()); \
  } while (false)
#define VK_INFO_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_WARN_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_ERROR_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
