#include "runtime/time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

namespace vk::runtime {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }

  void call_at(time_point deadline, std::function<void()> due) override {
    tracing::steady_flush_clock().call_at(deadline, std::move(due));
  }
};

}  // namespace

Clock& default_clock() {
  // Never destroyed: a runtime that shuts down on a thread of its own (an application released by
  // its last task) may still start timers while the process exits.
  static auto* const clock = new SteadyClock;
  return *clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  co_await detail::park_in(mutex_, sleepers_, [this, deadline](time_point& due) {
    if (deadline <= now_) return false;
    due = deadline;
    sleepers_changed_.notify_all();
    return true;
  });
}

void ManualClock::call_at(time_point deadline, std::function<void()> due) {
  std::lock_guard lock(mutex_);
  calls_.add(deadline, std::move(due));
}

void ManualClock::advance(duration by) {
  std::vector<std::function<void()>> calls;
  {
    detail::Wakeups<time_point> wake;
    std::lock_guard lock(mutex_);
    now_ += by;
    auto due = sleepers_.take_if([this](time_point deadline) { return deadline <= now_; });
    due.sort([](const auto& a, const auto& b) { return a->payload < b->payload; });
    wake.add(std::move(due));
    calls = calls_.take_due(now_);
  }
  for (auto& call : calls) call();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
  // A test waiting for sleepers that never come would otherwise hang until the runner kills it,
  // without a word on what it waited for.
  constexpr auto kLimit = std::chrono::seconds(120);
  std::unique_lock lock(mutex_);
  if (!sleepers_changed_.wait_for(lock, kLimit, [&] { return sleepers_.size() >= count; })) {
    std::fprintf(stderr, "ManualClock: waited %lld s for %zu sleepers, %zu came\n",
                 static_cast<long long>(kLimit.count()), count, sleepers_.size());
    std::abort();
  }
}

asio::awaitable<void> sleep(Clock::duration duration, Clock& clock) {
  co_await clock.sleep_until(clock.now() + duration);
}

asio::awaitable<Clock::time_point> PeriodicTimer::next_tick(std::shared_ptr<Schedule> schedule) {
  auto due = schedule->start + schedule->period * schedule->ticks;
  if (schedule->clock.now() < due) co_await schedule->clock.sleep_until(due);
  ++schedule->ticks;
  co_return due;
}

}  // namespace vk::runtime
