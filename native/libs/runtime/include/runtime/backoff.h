#pragma once

// Exponential back-off with random jitter. Each wait is the current interval randomised by
// +/- randomization_factor; the interval then grows by `multiplier` up to `max_interval`. Once
// more than `max_elapsed_time` has passed since the start (or reset), or a wait would end after
// that, there is no further wait.

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/time.h"

namespace vk::runtime {

struct BackoffSettings {
  Clock::duration initial_interval = std::chrono::milliseconds(500);
  double randomization_factor = 0.5;
  double multiplier = 1.5;
  Clock::duration max_interval = std::chrono::seconds(60);
  // No limit when empty.
  std::optional<Clock::duration> max_elapsed_time = std::chrono::minutes(15);
};

class ExponentialBackoff {
 public:
  // Draws a number uniformly from [0, 1).
  using RandomSource = std::function<double()>;

  // Starts now on `clock`; without `random`, a per-thread generator seeded from the system.
  explicit ExponentialBackoff(BackoffSettings settings = {}, Clock& clock = default_clock(), RandomSource random = {});

  // The next wait, or none once the time budget is spent.
  std::optional<Clock::duration> next_backoff();
  // Back to the initial interval, with the elapsed time counted from now.
  void reset();

  Clock::duration current_interval() const { return current_; }
  Clock::duration elapsed() const { return clock_.now() - start_; }
  // The clock the waits are measured on, which a retry loop sleeps on.
  Clock& clock() const { return clock_; }

 private:
  BackoffSettings settings_;
  Clock& clock_;
  RandomSource random_;
  Clock::duration current_;
  Clock::time_point start_;
};

}  // namespace vk::runtime
