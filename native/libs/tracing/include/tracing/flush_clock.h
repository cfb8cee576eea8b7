#pragma once
// The clock of the rate limits of log lines (rate_limit.h): the time they read, and the wake-up
// each asks for at the end of an interval that held events back. A clock of the asynchronous
// runtime is one too; tests drive one by hand.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vk::tracing {

// The time a rate limit reads, and the wake-up it asks for at the end of an interval that held
// events back.
class FlushClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~FlushClock() = default;
  virtual time_point now() const = 0;
  // Calls `due` once, on a thread of the clock's choosing, when now() has reached `deadline`.
  virtual void call_at(time_point deadline, std::function<void()> due) = 0;
};

// Wake-ups that wait for their deadline, kept by a clock that makes them itself, under its own
// lock.
class PendingWakeUps {
 public:
  void add(FlushClock::time_point deadline, std::function<void()> due) { calls_.emplace(deadline, std::move(due)); }
  // The earliest deadline, if any wait.
  std::optional<FlushClock::time_point> next() const;
  // Takes those due at `now`, in deadline order (equal ones in the order they were asked for), for
  // the clock to make once it has let go of its lock.
  std::vector<std::function<void()>> take_due(FlushClock::time_point now);

 private:
  std::multimap<FlushClock::time_point, std::function<void()>> calls_;
};

// The monotonic clock. Its wake-ups are made by one thread of this library, started with the
// first one asked for, which lives as long as the process.
FlushClock& steady_flush_clock();

}  // namespace vk::tracing
