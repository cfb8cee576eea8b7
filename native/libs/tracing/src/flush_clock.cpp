#include "tracing/flush_clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vk::tracing {
namespace {

// Makes the wake-ups of the monotonic clock on a thread of its own, in deadline order.
class SteadyFlushClock final : public FlushClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  void call_at(time_point deadline, std::function<void()> due) override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    pending_.add(deadline, std::move(due));
    changed_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto next = pending_.next();
      if (!next) {
        changed_.wait(lock);
      } else if (now() < *next) {
        changed_.wait_until(lock, *next);
      } else {
        auto due = pending_.take_due(now());
        lock.unlock();
        for (auto& call : due) call();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  PendingWakeUps pending_;
  std::thread thread_;
};

}  // namespace

std::optional<FlushClock::time_point> PendingWakeUps::next() const {
  if (calls_.empty()) return std::nullopt;
  return calls_.begin()->first;
}

std::vector<std::function<void()>> PendingWakeUps::take_due(FlushClock::time_point now) {
  std::vector<std::function<void()>> due;
  const auto end = calls_.upper_bound(now);
  for (auto call = calls_.begin(); call != end; ++call) due.push_back(std::move(call->second));
  calls_.erase(calls_.begin(), end);
  return due;
}

FlushClock& steady_flush_clock() {
  // Never destroyed, and its thread never joined: a limit may still ask for a wake-up while the
  // process exits.
  static auto* const clock = new SteadyFlushClock;
  return *clock;
}

}  // namespace vk::tracing
