#include "runtime/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

struct BackoffCase {
  const char* name;
  BackoffSettings settings;
  double random;                 // the fixed draw
  bool sleep_between;            // advance the clock by each wait, as a retry loop would
  std::vector<double> waits_ms;  // every wait granted before the first refusal
};

const BackoffSettings query{500ms, 0.5, 1.5, 60s, 10s};
const BackoffSettings batch{500ms, 0.5, 1.5, 2s, 5s};

TEST(ExponentialBackoff, GrantsTheExpectedWaitsUntilItsBudgetIsSpent) {
  const BackoffCase cases[] = {
      // Draw 0.5 gives the nominal interval; the budget counts the waits slept.
      {"query, nominal", query, 0.5, true, {500, 750, 1125, 1687.5, 2531.25}},
      // Draw 0 gives half the interval; without sleeping only a wait past 10 s ends it.
      {"query, lowest, no time passes",
       query,
       0.0,
       false,
       {250, 375, 562.5, 843.75, 1265.625, 1898.4375, 2847.65625, 4271.484375, 6407.2265625, 9610.83984375}},
      // The interval stops growing at 2 s.
      {"batch, nominal", batch, 0.5, true, {500, 750, 1125, 1687.5}},
      // Waits of 1 s with no time passing never reach the 5 s budget: the first ten waits.
      {"batch, lowest, no time passes",
       batch,
       0.0,
       false,
       {250, 375, 562.5, 843.75, 1000, 1000, 1000, 1000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ExponentialBackoff backoff(c.settings, clock, [&] { return c.random; });
    std::vector<double> waits;
    while (auto wait = backoff.next_backoff()) {
      waits.push_back(Ms(*wait).count());
      if (c.sleep_between) clock.advance(*wait);
      if (waits.size() > 10) break;  // "no time passes" cases never stop on elapsed time
    }
    if (!c.sleep_between && waits.size() > c.waits_ms.size()) waits.resize(c.waits_ms.size());
    ASSERT_EQ(waits.size(), c.waits_ms.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_NEAR(waits[i], c.waits_ms[i], 2e-6) << "wait " << i;  // whole nanoseconds
    }
  }
}

TEST(ExponentialBackoff, HighestDrawIsOneAndAHalfIntervalsAndResetStartsOver) {
  ManualClock clock;
  ExponentialBackoff backoff(query, clock, [] { return 0.999999999; });
  EXPECT_NEAR(Ms(*backoff.next_backoff()).count(), 750, 0.001);
  EXPECT_EQ(backoff.current_interval(), 750ms);
  clock.advance(11s);
  EXPECT_EQ(backoff.next_backoff(), std::nullopt) << "more than 10 s have passed";
  backoff.reset();
  EXPECT_EQ(backoff.current_interval(), 500ms);
  EXPECT_TRUE(backoff.next_backoff());
}

TEST(ExponentialBackoff, ExactlyTheBudgetIsStillGranted) {
  ManualClock clock;
  ExponentialBackoff backoff(BackoffSettings{1s, 0.0, 2.0, 60s, 3s}, clock, [] { return 0.0; });
  clock.advance(2s);
  EXPECT_EQ(backoff.next_backoff(), 1s) << "2 s elapsed + 1 s wait is not more than 3 s";
  clock.advance(1s);
  EXPECT_EQ(backoff.next_backoff(), std::nullopt) << "3 s + 2 s is";
}

}  // namespace
}  // namespace vk::runtime
