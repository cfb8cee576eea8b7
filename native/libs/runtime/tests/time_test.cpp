/*
 * Checks tick schedules, time limits and sleeps mostly on a clock that moves only when a test
 * advances it, so exact times can be compared without real waiting. Where a task must be asleep
 * first, the test spawns it, waits until the clock counts the expected sleepers, and only then
 * advances; an earlier advance could make the task reckon its deadline from the later time. The
 * last test uses real timers.
 */
#include "runtime/time.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "watched_executor.h"

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimer, FirstTickAtOnceAndMissedTicksBackToBackOnSchedule) {
  Runtime runtime(2);
  ManualClock clock;
  const auto start = clock.now();
  PeriodicTimer timer(5s, clock);
  auto tick = [&] { return runtime.block_on(timer.tick()) - start; };
  EXPECT_EQ(tick(), 0s) << "the first tick is due at once";
  clock.advance(17s);  // a long cycle: ticks at 5, 10 and 15 s fell due meanwhile
  EXPECT_EQ(tick(), 5s);
  EXPECT_EQ(tick(), 10s);
  EXPECT_EQ(tick(), 15s);
  // The next one (20 s) is not due yet: it waits for the clock.
  auto waiting = runtime.spawn(timer.tick());
  // Without this wait, the task could be unfinished merely because it had not started yet.
  clock.wait_for_sleepers(1);
  EXPECT_FALSE(waiting.is_finished());
  // 17 s + 3 s reaches 20 s exactly; a schedule restarted at the late tick would be due at 22 s,
  // and the join would hang.
  clock.advance(3s);
  EXPECT_EQ(runtime.block_on(waiting.join()).value() - start, 20s) << "the schedule is not shifted";
}

TEST(Timeout, GivesTheValueInTimeOrTimedOut) {
  Runtime runtime(2);
  ManualClock clock;
  auto quick = runtime.block_on(timeout(
      1s, []() -> asio::awaitable<int> { co_return 1; }(), clock));
  EXPECT_EQ(quick.value(), 1);

  auto slow = runtime.spawn(timeout(1s, sleep(2s, clock), clock));
  // Two sleepers: the 1 s limit and the 2 s operation under it.
  clock.wait_for_sleepers(2);
  clock.advance(1s);
  EXPECT_EQ(runtime.block_on(slow.join()).value().error().kind(), Error::Kind::TimedOut);
  // The operation still had 1 s to go, so only cancellation can have removed its sleeper.
  EXPECT_EQ(clock.sleepers(), 0u) << "the timed-out operation was cancelled";
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  Runtime runtime(4);
  ManualClock clock;
  std::mutex mutex;
  std::vector<int> woken;
  std::vector<JoinHandle<void>> sleepers;
  for (int seconds : {3, 1, 2}) {
    // The coroutine takes parameters, not captures: the lambda object dies with this statement,
    // while the coroutine runs on.
    sleepers.push_back(runtime.spawn(
        [](Clock& clock, int seconds, std::mutex& mutex, std::vector<int>& woken) -> asio::awaitable<void> {
          co_await sleep(std::chrono::seconds(seconds), clock);
          std::lock_guard lock(mutex);
          woken.push_back(seconds);
        }(clock, seconds, mutex, woken)));
  }
  clock.wait_for_sleepers(3);
  clock.advance(2s);
  // Indexes follow the spawn order 3, 1, 2, so these are the 1 s and 2 s sleepers.
  for (int i : {1, 2}) ASSERT_TRUE(runtime.block_on(sleepers[i].join()));
  EXPECT_FALSE(sleepers[0].is_finished());
  clock.advance(1s);
  ASSERT_TRUE(runtime.block_on(sleepers[0].join()));
  // Only the last place is checked, since the two woken by one advance may record themselves in
  // either order on four workers.
  EXPECT_EQ(woken.back(), 3);
}

// The clock advanced by a thread outside the sleeper's context wakes the sleeper there, as any
// waker of the runtime's waits may: the waker lets go of everything of the sleeper's executor
// before the sleeper runs on, which may end that executor's context at once.
TEST(ManualClock, AWakerOutsideTheSleepersContextLetsGoOfItsExecutorBeforeTheSleeperRunsOn) {
  asio::io_context context;
  // Keeps run() from returning before the coroutine is spawned.
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  ManualClock clock;
  const auto watch = std::make_shared<testing::ExecutorWatch>();
  asio::co_spawn(
      testing::WatchedExecutor(context.get_executor(), watch),
      [&clock, watch]() -> asio::awaitable<void> {
        co_await clock.sleep_until(clock.now() + 1s);
        std::lock_guard lock(watch->mutex);
        // A copy dropped on another thread waits briefly for this flag, so a late release is
        // recorded rather than missed by timing.
        watch->handler_ran = true;
        watch->changed.notify_all();
      },
      asio::detached);
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  {
    std::unique_lock lock(watch->mutex);
    EXPECT_TRUE(watch->changed.wait_for(lock, 30s, [&] { return watch->handler_ran; })) << "the sleeper did not wake";
  }
  work.reset();
  runner.join();
  std::unique_lock lock(watch->mutex);
  EXPECT_TRUE(watch->changed.wait_for(lock, 30s, [&] { return watch->live_copies == 0; }))
      << watch->live_copies << " copies of the sleeper's executor were not let go";
  EXPECT_FALSE(watch->dropped_after_handler) << "a copy of the sleeper's executor went after the sleeper ran on";
}

TEST(DefaultClock, SleepsOnRealTimers) {
  Runtime runtime(1);
  auto before = default_clock().now();
  runtime.block_on(sleep(1ms));
  EXPECT_GE(default_clock().now() - before, 1ms);
}

}  // namespace
}  // namespace vk::runtime
