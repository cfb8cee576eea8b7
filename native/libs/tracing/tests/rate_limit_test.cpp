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
// The count line of `n` repeats, then the event in full.
constexpr Turn count_then_event(std::uint64_t n) { return {.log_event = true, .unlogged = n}; }

// A clock that moves only when the test says.
struct FakeClock {
  RateLimit::Clock::time_point now{};
  std::function<RateLimit::Clock::time_point()> reader() {
    return [this] { return now; };
  }
};

TEST(RateLimit, AFloodGivesOneCountAndOneEventInFullPerInterval) {
  FakeClock clock;
  RateLimit limit(1min, clock.reader());
  std::vector<Turn> turns;
  // 1,000 occurrences a second for three and a half minutes.
  for (int second = 0; second < 210; ++second, clock.now += 1s)
    for (int i = 0; i < 1000; ++i)
      if (auto turn = limit.next(); turn != kNothing) turns.push_back(turn);
  EXPECT_EQ(turns,
            (std::vector<Turn>{kEvent, count_then_event(59'999), count_then_event(59'999), count_then_event(59'999)}));
}

TEST(RateLimit, CountsEveryOccurrenceAndLogsTheFirstAfterTheIntervalInFull) {
  FakeClock clock;
  RateLimit limit(10s, clock.reader());
  struct Step {
    std::chrono::seconds after;  // since the previous occurrence
    Turn turn;
  };
  const Step steps[] = {
      {0s, kEvent},                // the first of a run
      {1s, kNothing},              // counted
      {8s, kNothing},              // still within the interval
      {1s, count_then_event(2)},   // the interval has passed: the two counted, then this one
      {9s, kNothing},              // a new interval began with it
      {30s, count_then_event(1)},  // a count left open is given with the next occurrence
      {10s, kEvent},               // nothing was counted: no count line
      {10s, kEvent},               // repeats an interval apart are each logged
  };
  for (const Step& step : steps) {
    clock.now += step.after;
    EXPECT_EQ(limit.next(), step.turn) << "after " << step.after.count() << " s";
  }
}

// A kind that legitimately comes several at once (one line per operation of a lockdown) keeps its
// first few in full; a flood of it leaves a count and one event in full an interval; a quiet
// interval gives the next burst in full again.
TEST(RateLimit, ABurstIsLoggedInFullOncePerRun) {
  FakeClock clock;
  RateLimit limit(1min, clock.reader(), 3);
  const auto occurrences = [&](int n) {
    std::vector<Turn> turns;
    for (int i = 0; i < n; ++i) turns.push_back(limit.next());
    return turns;
  };
  EXPECT_EQ(occurrences(5), (std::vector<Turn>{kEvent, kEvent, kEvent, kNothing, kNothing}));
  for (int i = 0; i < 5; ++i) {
    clock.now += 10s;
    EXPECT_EQ(occurrences(1), std::vector<Turn>{kNothing});
  }
  clock.now += 10s;
  EXPECT_EQ(occurrences(3), (std::vector<Turn>{count_then_event(7), kNothing, kNothing}))
      << "the flood goes on: one event in full, no new burst";
  clock.now += 1min;
  EXPECT_EQ(occurrences(4), (std::vector<Turn>{count_then_event(2), kEvent, kEvent, kNothing}))
      << "a minute without any: a new run, with its burst";
}

// The flood's values as the application runs them: lockdown reports any local program can forge,
// 64 of a kind in full a minute; a launch of another instance, 10 a minute. The first real event
// after the flood and a quiet spell comes in full, after the flood's count.
TEST(RateLimit, TheFirstEventAfterAFloodAndAQuietSpellIsLoggedInFull) {
  struct Case {
    std::uint64_t burst;
    std::uint64_t flood;
    std::chrono::seconds quiet;
  };
  for (const Case& c : {Case{64, 10'000, 10min}, Case{10, 10'000, 67s}, Case{1, 2, 61s}}) {
    FakeClock clock;
    RateLimit limit(1min, clock.reader(), c.burst);
    std::uint64_t in_full = 0;
    for (std::uint64_t i = 0; i < c.flood; ++i) in_full += limit.next().log_event ? 1 : 0;
    ASSERT_EQ(in_full, c.burst);
    clock.now += c.quiet;
    EXPECT_EQ(limit.next(), count_then_event(c.flood - c.burst)) << c.burst << " in full";
  }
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
  EXPECT_EQ(limit.next(), count_then_event(3999));
}

TEST(RateLimit, TheCountLineComesBeforeTheNextEventInFull) {
  testing::ScopedCapture capture;
  FakeClock clock;
  RateLimit limit(1min, clock.reader());
  int evaluated = 0;
  auto who = [&] { return ++evaluated; };
  for (int i = 0; i < 5; ++i) VK_WARN_LIMITED(limit, "tracing::test", "refused a caller", field("who", who()));
  clock.now += 10min;
  VK_WARN_LIMITED(limit, "tracing::test", "refused a caller", field("who", who()));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.level, Level::warn);
    EXPECT_EQ(event.message, "refused a caller");
  }
  EXPECT_EQ(events[0].fields, (std::vector<testing::CapturedField>{{"who", FieldKind::signed_integer, "1"}}));
  EXPECT_EQ(events[1].fields, (std::vector<testing::CapturedField>{{"repeated", FieldKind::unsigned_integer, "4"}}));
  EXPECT_EQ(events[2].fields, (std::vector<testing::CapturedField>{{"who", FieldKind::signed_integer, "2"}}));
  EXPECT_EQ(evaluated, 2) << "the fields of a counted event are not evaluated";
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
