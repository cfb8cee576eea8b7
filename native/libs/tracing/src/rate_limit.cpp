#include "tracing/rate_limit.h"

#include <utility>

namespace vk::tracing {

RateLimit::RateLimit(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

RateLimit::Turn RateLimit::next() {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (since_ && now - *since_ < interval_) {
    ++unlogged_;
    return {};
  }
  const bool quiet = !since_ || unlogged_ == 0;
  since_ = now;
  if (quiet) return {.log_event = true};
  return {.unlogged = std::exchange(unlogged_, 0) + 1};
}

}  // namespace vk::tracing
