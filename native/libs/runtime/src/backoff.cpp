/*
 * Computes the waits between retries. Each next_backoff() draws a random wait around the current
 * interval and then grows that interval for the following call, until the elapsed-time budget is
 * spent.
 */
#include "runtime/backoff.h"

#include <random>

namespace vk::runtime {
namespace {

double system_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

ExponentialBackoff::ExponentialBackoff(BackoffSettings settings, Clock& clock, RandomSource random)
    : settings_(settings),
      clock_(clock),
      random_(random ? std::move(random) : RandomSource(system_random)),
      current_(settings.initial_interval),
      start_(clock.now()) {}

void ExponentialBackoff::reset() {
  current_ = settings_.initial_interval;
  start_ = clock_.now();
}

std::optional<Clock::duration> ExponentialBackoff::next_backoff() {
  using Nanos = std::chrono::duration<double, std::nano>;
  const auto elapsed = this->elapsed();
  const auto& budget = settings_.max_elapsed_time;
  if (budget && elapsed > *budget) return std::nullopt;

  // A wait drawn uniformly between (1 - factor) and (1 + factor) times the current interval.
  const double interval = Nanos(current_).count();
  const double delta = settings_.randomization_factor * interval;
  const double lowest = interval - delta;
  const double highest = interval + delta;
  // With an interval of 100 ms and a factor of 0.5 the wait falls between 50 and 150 ms.
  const auto wait = std::chrono::duration_cast<Clock::duration>(Nanos(lowest + random_() * (highest - lowest + 1)));

  const double max_interval = Nanos(settings_.max_interval).count();
  // Compared by division, so the product is not computed once it would reach the maximum: with a
  // multiplier of 2 and a maximum of 60 s, 40 s goes straight to 60 s.
  current_ = interval >= max_interval / settings_.multiplier
                 ? settings_.max_interval
                 : std::chrono::duration_cast<Clock::duration>(Nanos(interval * settings_.multiplier));

  // A wait that would end past the budget is refused as well.
  if (budget && elapsed + wait > *budget) return std::nullopt;
  return wait;
}

}  // namespace vk::runtime
