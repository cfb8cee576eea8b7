#pragma once

// Time for tasks: a Clock interface with the real steady clock as default and a ManualClock for
// tests, sleeping, time limits and periodic ticks. Everything that waits takes an optional clock.
// A clock is also the clock of the rate limits of log lines (tracing::RateLimit), whose wake-ups
// at the end of an interval come when it reaches it.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "runtime/detail/wait_queue.h"
#include "runtime/error.h"
#include "tracing/flush_clock.h"

namespace vk::runtime {

class Clock : public tracing::FlushClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // Waits until now() >= deadline. Cancellable: a cancelled sleep ends with operation_aborted.
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

// The real monotonic clock, on Asio timers.
Clock& default_clock();

// A clock that moves only when told. Sleepers wake when advance() reaches their deadline, in
// deadline order (equal deadlines in the order they began to sleep); calls fall due alike and run
// on the thread that advances the clock, after it has woken the sleepers.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start) {}

  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
  void call_at(time_point deadline, std::function<void()> due) override;

  // Moves the clock forward and wakes every sleeper whose deadline is now due.
  void advance(duration by);
  // How many sleepers wait right now.
  std::size_t sleepers() const;
  // Blocks the calling thread (not a runtime thread) until at least `count` sleepers wait; aborts
  // the process with a message after two minutes.
  void wait_for_sleepers(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  time_point now_;
  detail::WaitQueue<time_point> sleepers_;  // payload: the deadline
  tracing::PendingWakeUps calls_;
};

asio::awaitable<void> sleep(Clock::duration duration, Clock& clock = default_clock());

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}
}  // namespace detail

// Runs `operation` for at most `limit`: its value, or Error::Kind::TimedOut after cancelling it.
template <class T>
asio::awaitable<std::expected<T, Error>> timeout(Clock::duration limit, asio::awaitable<T> operation,
                                                 Clock& clock = default_clock()) {
  using namespace asio::experimental::awaitable_operators;
  auto deadline = clock.now() + limit;
  if constexpr (std::is_void_v<T>) {
    auto first = co_await (std::move(operation) || clock.sleep_until(deadline));
    if (first.index() == 1) co_return std::unexpected(Error(Error::Kind::TimedOut));
    co_return std::expected<void, Error>();
  } else {
    auto first = co_await (detail::as_optional(std::move(operation)) || clock.sleep_until(deadline));
    if (first.index() == 1) co_return std::unexpected(Error(Error::Kind::TimedOut));
    co_return std::move(*std::get<0>(first));
  }
}

// Ticks at a fixed period: the first tick at once, tick k due at start + k * period. Ticks that
// fell due while the owner was busy are delivered back to back, so the schedule never shifts.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(Clock::duration period, Clock& clock = default_clock())
      : schedule_(std::make_shared<Schedule>(clock, period, clock.now())) {}
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Waits for the next tick and returns the time it was due. Cancelling the wait loses no tick.
  // The wait shares the schedule, so it may end after the timer is gone (a dropped Pending).
  asio::awaitable<Clock::time_point> tick() { return next_tick(schedule_); }

 private:
  struct Schedule {
    Clock& clock;
    Clock::duration period;
    Clock::time_point start;
    std::uint64_t ticks = 0;
  };
  static asio::awaitable<Clock::time_point> next_tick(std::shared_ptr<Schedule> schedule);

  std::shared_ptr<Schedule> schedule_;
};

}  // namespace vk::runtime
