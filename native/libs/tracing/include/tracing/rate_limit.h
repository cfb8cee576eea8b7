#pragma once
// Keeps a kind of event that outside callers can repeat at will from flooding the log: the first
// of a run (or the first `burst`, for a kind that legitimately comes several at once) is logged in
// full and the repeats are only counted. The first occurrence after an interval is over is
// logged in full after the count line of the repeats before it, so that a flood never hides the
// event that follows it; while a flood goes on, that makes one count line and one event in full
// an interval. A kind that stays quiet for a whole interval starts a new run, with its burst.
//
//   vk::tracing::RateLimit refusals;                   // one per kind of event
//   VK_WARN_LIMITED(refusals, "shell", "refused a caller", vk::tracing::field("who", who));
//
// logs "refused a caller who=..." for the first; the first after the interval then comes with the
// same message with the one field "repeated", the number of repeats it stands for, before it. A
// text that an outside caller chose goes into a field through `clipped`, so that one line stays
// short too; a secret goes in only through `redacted`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tracing/tracing.h"

namespace vk::tracing {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // What to log of one occurrence: first a count line for the `unlogged` repeats before it, when
  // there are any, then the event itself when `log_event` is set; nothing when both are unset.
  struct Turn {
    bool log_event = false;
    std::uint64_t unlogged = 0;
    friend bool operator==(const Turn&, const Turn&) = default;
  };

  explicit RateLimit(Clock::duration interval = std::chrono::minutes(1), std::function<Clock::time_point()> now = {},
                     std::uint64_t burst = 1);

  // Counts one occurrence; safe to call from several threads at once.
  Turn next();

 private:
  Clock::duration interval_;
  std::function<Clock::time_point()> now_;
  std::uint64_t burst_;
  std::mutex mutex_;
  std::optional<Clock::time_point> since_;  // when the current interval began
  std::optional<Clock::time_point> last_;   // the latest occurrence
  std::uint64_t full_left_ = 0;             // occurrences of this interval still logged in full
  std::uint64_t unlogged_ = 0;              // occurrences since then not logged yet
};

// The most of an outside caller's text that one log line holds.
inline constexpr std::size_t kClippedTextLimit = 1024;

// `text` as a log line may hold it: up to `limit` bytes, cut at a character boundary, followed by
// "… (N bytes)" with its whole length when it is longer.
std::string clipped(std::string_view text, std::size_t limit = kClippedTextLimit);

// "<redacted, 5 bytes>": what a log line holds in place of a secret, its length alone.
std::string redacted(std::string_view text);

}  // namespace vk::tracing

// Raises the event, or the count line in its place, or nothing, as `limit` decides. Neither the
// message nor the fields are evaluated for an event that is only counted.
#define VK_EVENT_LIMITED(limit, level, target, message, ...)                                                           \
  do {                                                                                                                 \
    if (!::vk::tracing::enabled(level)) break;                                                                         \
    const auto vk_turn_ = (limit).next();                                                                              \
    if (vk_turn_.unlogged > 0) {                                                                                       \
      ::vk::tracing::detail::emit(level, target, message, std::source_location::current(),                             \
                                  ::vk::tracing::field("repeated", vk_turn_.unlogged));                                \
    }                                                                                                                  \
    if (vk_turn_.log_event) {                                                                                          \
      ::vk::tracing::detail::emit(level, target, message, std::source_location::current() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                                                  \
  } while (false)
#define VK_INFO_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_WARN_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VK_ERROR_LIMITED(limit, target, message, ...) \
  VK_EVENT_LIMITED(limit, ::vk::tracing::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
