// runtime::every and runtime::retry on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "runtime/every.h"
#include "runtime/retry.h"
#include "runtime/runtime.h"

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;

// Waits, with a deadline, until `count` reaches `at_least`.
void wait_for_count(const std::atomic<int>& count, int at_least, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count.load() < at_least) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for " << what << " to reach " << at_least;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits, with a deadline, until the loop sleeps on the manual clock.
void wait_for_sleeper(const ManualClock& clock, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for " << what;
    std::this_thread::sleep_for(1ms);
  }
}

// Joins a loop on the real clock, failing the test when it has not ended within 10 s.
template <class T>
bool ended_in_time(Runtime& runtime, JoinHandle<T>& loop, const char* what) {
  auto joined = runtime.block_on(timeout(10s, loop.join()));
  EXPECT_TRUE(joined.has_value()) << "waited for " << what;
  return joined.has_value() && joined->has_value();
}

TEST(Every, TicksAtOnceThenEachPeriodUntilStopped) {
  Runtime runtime(2);
  ManualClock clock;
  auto stop = broadcast<int>(1);
  std::atomic<int> calls = 0;
  auto loop = runtime.spawn(every(5s, clock, stop.subscribe(), [&]() -> asio::awaitable<bool> {
    ++calls;
    co_return true;
  }));
  wait_for_count(calls, 1, "the first call, at once");
  wait_for_sleeper(clock, "the loop to wait for the second tick");
  EXPECT_EQ(calls.load(), 1) << "no second call before the period has passed";
  clock.advance(5s);
  wait_for_count(calls, 2, "the call of the second tick");
  wait_for_sleeper(clock, "the loop to wait for the third tick");
  ASSERT_TRUE(stop.send(1));
  ASSERT_TRUE(ended_in_time(runtime, loop, "the loop to end on the stop message"));
  EXPECT_EQ(calls.load(), 2);
}

TEST(Every, EndsWhenTheBodyAnswersFalseOrTheStopChannelCloses) {
  Runtime runtime(2);
  ManualClock clock;
  {
    auto stop = broadcast<int>(1);
    std::atomic<int> calls = 0;
    auto loop = runtime.spawn(
        every(5s, clock, stop.subscribe(), [&]() -> asio::awaitable<bool> { co_return ++calls < 2; }));
    wait_for_sleeper(clock, "the loop to wait for the second tick");
    clock.advance(5s);
    ASSERT_TRUE(ended_in_time(runtime, loop, "the loop to end after the body's false"));
    EXPECT_EQ(calls.load(), 2);
  }
  {
    auto stop = broadcast<int>(1);
    std::atomic<int> calls = 0;
    auto loop = runtime.spawn(every(5s, clock, stop.subscribe(), [&]() -> asio::awaitable<bool> {
      ++calls;
      co_return true;
    }));
    wait_for_count(calls, 1, "the first call");
    { auto gone = std::move(stop); }  // the last sender goes: the channel closes
    ASSERT_TRUE(ended_in_time(runtime, loop, "the loop to end when the stop channel closes"));
    EXPECT_EQ(calls.load(), 1);
  }
}

// An operation that fails `failures` times, then succeeds; it counts its attempts.
struct Flaky {
  int failures;
  int attempts = 0;
  asio::awaitable<std::expected<int, std::string>> operator()() {
    if (attempts++ < failures) co_return std::unexpected("transient");
    co_return attempts;
  }
};

bool transient(const std::expected<int, std::string>& outcome) { return !outcome && outcome.error() == "transient"; }

TEST(Retry, RetriesAfterEachGrantedWaitUntilSuccessRefusalOrBudget) {
  // Draw 0.5 gives the nominal interval: 1 s, 2 s, 4 s...; the budget of 5 s ends after 1 + 2 s.
  const BackoffSettings settings{1s, 0.5, 2.0, 60s, 5s};
  struct Case {
    const char* name;
    int failures;
    bool retry_transient;
    std::expected<int, std::string> outcome;
    int attempts;
    std::chrono::seconds slept;
  };
  const Case cases[] = {
      {"success at once", 0, true, 1, 1, 0s},
      {"two failures, then success", 2, true, 3, 3, 3s},
      {"a refused failure is not retried", 5, false, std::unexpected("transient"), 1, 0s},
      {"the budget ends it with the last failure", 9, true, std::unexpected("transient"), 3, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    ManualClock clock;
    const auto start = clock.now();
    ExponentialBackoff backoff(settings, clock, [] { return 0.5; });
    Flaky op{c.failures};
    const bool retry_transient = c.retry_transient;
    auto running = runtime.spawn(retry(
        backoff, [&] { return op(); }, [&](const auto& outcome) { return retry_transient && transient(outcome); }));
    // Moves the clock a second at a time while the loop sleeps, until it ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!running.is_finished()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for the retry loop to end";
      if (clock.sleepers() > 0) clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(runtime.block_on(running.join()).value(), c.outcome);
    EXPECT_EQ(op.attempts, c.attempts);
    EXPECT_EQ(clock.now() - start, c.slept);
  }
}

}  // namespace
}  // namespace vk::runtime
