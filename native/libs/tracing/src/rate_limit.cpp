#include "tracing/rate_limit.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "tracing/counted_event.h"

namespace vk::tracing {

struct RateLimit::State {
  State(Clock::duration interval, std::uint64_t burst, FlushClock& clock)
      : interval(interval), burst(burst == 0 ? 1 : burst), clock(clock) {}

  const Clock::duration interval;
  const std::uint64_t burst;
  FlushClock& clock;
  std::mutex mutex;
  std::optional<Clock::time_point> since;    // when the current interval began
  std::optional<Clock::time_point> last;     // the latest occurrence
  std::uint64_t full_left = 0;               // occurrences of this interval still logged in full
  bool held_back = false;                    // this interval held occurrences back
  std::optional<detail::CountedEvent> held;  // the latest of them and their count, until logged
  bool waking = false;                       // a wake-up is asked for
  std::uint32_t logging = 0;                 // wake-ups that took an event and are logging it
  std::condition_variable logged;            // one of them has logged it
};

RateLimit::RateLimit(Clock::duration interval, std::uint64_t burst, FlushClock& clock)
    : state_(std::make_shared<State>(interval, burst, clock)) {}

// A wake-up that took the held event before the limit went logs it after letting go of the lock:
// the limit's end waits for that, so that whatever the owner releases next (the log's writers,
// at the application's end) comes after the line.
RateLimit::~RateLimit() {
  std::optional<detail::CountedEvent> held;
  {
    std::unique_lock lock(state_->mutex);
    state_->logged.wait(lock, [&] { return state_->logging == 0; });
    held = std::exchange(state_->held, std::nullopt);
  }
  if (held) held->log();
}

void RateLimit::event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                      const std::source_location& location) {
  State& state = *state_;
  const auto now = state.clock.now();
  bool in_full = true;
  std::optional<detail::CountedEvent> ended;
  std::optional<Clock::time_point> wake_at;
  {
    std::lock_guard lock(state.mutex);
    const bool quiet = !state.last || now - *state.last >= state.interval;
    state.last = now;
    if (state.since && now - *state.since < state.interval) {
      if (state.full_left == 0) {
        const std::uint64_t repeated = state.held ? state.held->repeated : 0;
        state.held.emplace(level, target, message, std::move(fields), location);
        state.held->repeated = repeated + 1;
        in_full = false;
        state.held_back = true;
        if (!std::exchange(state.waking, true)) wake_at = *state.since + state.interval;
      } else {
        --state.full_left;
      }
    } else {
      // A new interval begins with this occurrence in full, after what the last one held back if
      // its wake-up has not come yet. Its burst is whole when the kind was quiet for an interval
      // or the last one held nothing back; a flood that goes on gets this one.
      ended = std::exchange(state.held, std::nullopt);
      state.full_left = quiet || !state.held_back ? state.burst - 1 : 0;
      state.held_back = false;
      state.since = now;
    }
  }
  if (wake_at) state.clock.call_at(*wake_at, [weak = std::weak_ptr(state_)] { wake(weak); });
  if (ended) ended->log();
  if (in_full) detail::dispatch_event(level, target, message, fields, location);
}

void RateLimit::wake(const std::weak_ptr<State>& weak) {
  const auto state = weak.lock();
  if (!state) return;
  std::optional<detail::CountedEvent> ended;
  std::optional<Clock::time_point> again;
  {
    std::lock_guard lock(state->mutex);
    state->waking = false;
    if (!state->held) return;
    // What is held back now may belong to a later interval than the one this wake-up was for.
    const auto end = *state->since + state->interval;
    if (state->clock.now() < end) {
      state->waking = true;
      again = end;
    } else {
      ended = std::exchange(state->held, std::nullopt);
      ++state->logging;
    }
  }
  if (again) state->clock.call_at(*again, [weak] { wake(weak); });
  if (!ended) return;
  ended->log();
  {
    std::lock_guard lock(state->mutex);
    --state->logging;
  }
  state->logged.notify_all();
}

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Never half a character: the bytes 10xxxxxx continue the one before them.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string redacted(std::string_view text) { return fmt::format("<redacted, {} bytes>", text.size()); }

}  // namespace vk::tracing
