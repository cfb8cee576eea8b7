#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tracing/rate_limit.h"
#include "tracing/testing.h"

namespace vk::tracing {
namespace {

using namespace std::chrono_literals;
using Turn = RateLimit::Turn;

constexpr Turn kEvent{.log_event = true};
constexpr Turn kNothing{};
constexpr Turn count(std::uint64_t n) { return {.unlogged = n}; }

// A clock that moves only when the test says.
struct FakeClock {
  RateLimit::Clock::time_point now{};
  std::function<RateLimit::Clock::time_point()> reader() {
    return [this] { return now; };
  }
};

TEST(RateLimit, AFloodGivesOneEventThenOneCountPerInterval) {
  FakeClock clock;
  RateLimit limit(1min, clock.reader());
  std::vector<Turn> turns;
  // 1,000 occurrences a second for three and a half minutes.
  for (int second = 0; second < 210; ++second, clock.now += 1s)
    for (int i = 0; i < 1000; ++i)
      if (auto turn = limit.next(); turn != kNothing) turns.push_back(turn);
  EXPECT_EQ(turns, (std::vector<Turn>{kEvent, count(60'000), count(60'000), count(60'000)}));
}

TEST(RateLimit, CountsEveryOccurrenceAndStartsAgainAfterAQuietInterval) {
  FakeClock clock;
  RateLimit limit(10s, clock.reader());
  struct Step {
    std::chrono::seconds after;  // since the previous occurrence
    Turn turn;
  };
  const Step steps[] = {
      {0s, kEvent},     // the first of a run
      {1s, kNothing},   // counted
      {8s, kNothing},   // still within the interval
      {1s, count(3)},   // the interval has passed: the two counted and this one
      {9s, kNothing},   // a new interval began with the count
      {30s, count(2)},  // a count left open is given with the next occurrence
      {10s, kEvent},    // nothing came for a whole interval: a new run
      {10s, kEvent},    // repeats an interval apart are each logged
  };
  for (const Step& step : steps) {
    clock.now += step.after;
    EXPECT_EQ(limit.next(), step.turn) << "after " << step.after.count() << " s";
  }
}

// A kind that legitimately comes several at once (one line per operation of a lockdown) keeps its
// first few in full; a flood of it still leaves only a count an interval.
TEST(RateLimit, ABurstIsLoggedInFullOncePerRun) {
  FakeClock clock;
  RateLimit limit(1min, clock.reader(), 3);
  std::vector<Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back(limit.next());
  EXPECT_EQ(turns, (std::vector<Turn>{kEvent, kEvent, kEvent, kNothing, kNothing}));
  clock.now += 1min;
  EXPECT_EQ(limit.next(), count(3)) << "the run goes on: its count, no new burst";
  EXPECT_EQ(limit.next(), kNothing);
  clock.now += 1min;
  EXPECT_EQ(limit.next(), count(2));
  clock.now += 1min;
  turns.clear();
  for (int i = 0; i < 4; ++i) turns.push_back(limit.next());
  EXPECT_EQ(turns, (std::vector<Turn>{kEvent, kEvent, kEvent, kNothing})) << "a quiet interval starts a new run";
}

TEST(RateLimit, ThreadsShareOneCount) {
  FakeClock clock;
  RateLimit limit(1min, clock.reader());
  std::atomic<int> events = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) events += limit.next().log_event ? 1 : 0;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(events, 1);
  clock.now += 1min;
  EXPECT_EQ(limit.next(), count(4000));
}

TEST(RateLimit, TheLimitedEventStandsForItsRepeatsWithTheirCount) {
  testing::ScopedCapture capture;
  FakeClock clock;
  RateLimit limit(1min, clock.reader());
  int evaluated = 0;
  auto who = [&] { return ++evaluated; };
  for (int i = 0; i < 5; ++i) VK_WARN_LIMITED(limit, "tracing::test", "refused a caller", field("who", who()));
  clock.now += 1min;
  VK_WARN_LIMITED(limit, "tracing::test", "refused a caller", field("who", who()));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(events[0].message, "refused a caller");
  EXPECT_EQ(events[0].fields, (std::vector<testing::CapturedField>{{"who", FieldKind::signed_integer, "1"}}));
  EXPECT_EQ(events[1].message, "refused a caller");
  EXPECT_EQ(events[1].fields, (std::vector<testing::CapturedField>{{"repeated", FieldKind::unsigned_integer, "5"}}));
  EXPECT_EQ(evaluated, 1) << "the fields of a counted event are not evaluated";
}

TEST(Clipped, KeepsShortTextsAndCutsLongOnesAtACharacterWithTheirLength) {
  EXPECT_EQ(clipped("boom"), "boom");
  EXPECT_EQ(clipped(std::string(kClippedTextLimit, 'x')), std::string(kClippedTextLimit, 'x'));
  EXPECT_EQ(clipped(std::string(8'700'000, 'x')), std::string(kClippedTextLimit, 'x') + "… (8700000 bytes)");
  // "é" takes two bytes: a cut that would split it keeps neither.
  EXPECT_EQ(clipped("aé", 2), "a… (3 bytes)");
  EXPECT_EQ(clipped("aéb", 3), "aé… (4 bytes)");
}

}  // namespace
}  // namespace vk::tracing
