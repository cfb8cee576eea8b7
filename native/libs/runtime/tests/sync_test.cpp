/*
 * Drives AsyncMutex, AsyncRwLock and AsyncOnceCell into chosen interleavings and checks who gets
 * in, and in which order. Where tasks are involved, they run on the runtime's workers while the
 * test thread steers them: it waits until waiters() shows that a task has queued, or until a
 * ManualClock reports a sleeper, before it takes the next step. Results written by tasks are read
 * after those tasks were joined.
 */
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::runtime {
namespace {

// Spins until `condition` holds; no time limit, so a slow machine cannot fail it.
void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(AsyncMutex, HandsOwnershipToWaitersInArrivalOrder) {
  Runtime runtime(4);
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<JoinHandle<void>> waiters;
  for (std::size_t i = 0; i < 3; ++i) {
    // The references are passed as parameters, which live in the coroutine's frame. Captures would
    // live in the closure, a temporary that is gone after this statement while the task still
    // runs.
    waiters.push_back(runtime.spawn([](AsyncMutex& mutex, std::vector<int>& order, int id) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      // Needs no mutex of its own, because the push happens while the guard is held.
      order.push_back(id);
    }(mutex, order, static_cast<int>(i))));
    // Waiting for each task to queue before spawning the next fixes the arrival order; otherwise
    // the four workers could reach lock() in any order.
    wait_until([&] { return mutex.waiters() == i + 1; });
  }
  EXPECT_FALSE(mutex.try_lock()) << "a newcomer must not jump the queue";
  // Starts the chain: task 0 gets the lock, and the end of its guard passes it to task 1, then to
  // task 2.
  holder.reset();
  for (auto& waiter : waiters) ASSERT_TRUE(runtime.block_on(waiter.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime runtime(2);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  auto waiter = runtime.spawn([](AsyncMutex& mutex) -> asio::awaitable<void> { co_await mutex.lock(); }(mutex));
  wait_until([&] { return mutex.waiters() == 1; });
  waiter.abort();
  auto result = runtime.block_on(waiter.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Cancelled);
  // Read after the join, when the aborted task has ended, so the count can no longer change.
  EXPECT_EQ(mutex.waiters(), 0u);
  holder.reset();
  EXPECT_TRUE(mutex.try_lock()) << "the lock must not have gone to the cancelled waiter";
}

TEST(AsyncRwLock, WaitingWriterBlocksNewReaders) {
  Runtime runtime(4);
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::mutex order_mutex;
  // The tasks get a copy of this closure, but it refers to the vector and mutex of this frame;
  // both tasks are joined before the frame ends.
  auto record = [&](std::string what) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(what));
  };
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  auto writer = runtime.spawn([](AsyncRwLock& lock, auto record) -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    record("writer");
  }(lock, record));
  wait_until([&] { return lock.waiters() == 1; });
  // Only a reader holds the lock here, and readers can share, so the refusal comes from the queued
  // writer.
  EXPECT_FALSE(lock.try_read()) << "a reader must queue behind the waiting writer";
  auto late_reader = runtime.spawn([](AsyncRwLock& lock, auto record) -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    record("late reader");
  }(lock, record));
  // The late reader must be queued before the first one lets go, or the recorded order would prove
  // nothing about the queue.
  wait_until([&] { return lock.waiters() == 2; });
  first_reader.reset();
  ASSERT_TRUE(runtime.block_on(writer.join()));
  ASSERT_TRUE(runtime.block_on(late_reader.join()));
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, ReadersShare) {
  AsyncRwLock lock;
  auto a = lock.try_read();
  auto b = lock.try_read();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(lock.try_write());
  a.reset();
  b.reset();
  // Succeeds only once both readers are gone; the guard is kept so that the read attempt below
  // meets an active writer.
  auto w = lock.try_write();
  EXPECT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
}

TEST(AsyncOnceCell, SixteenConcurrentCallersShareOneInitialisation) {
  Runtime runtime(4);
  AsyncOnceCell<int> cell;
  // Atomic because a second initialiser, which the test is there to detect, could run on another
  // worker.
  std::atomic<int> builds{0};
  ManualClock clock;
  std::vector<JoinHandle<int>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(
        runtime.spawn([](AsyncOnceCell<int>& cell, std::atomic<int>& builds, Clock& clock) -> asio::awaitable<int> {
          auto value = co_await cell.get_or_init([&]() -> asio::awaitable<int> {
            ++builds;
            co_await sleep(std::chrono::seconds(1), clock);  // hold the others back
            co_return 7;
          });
          co_return value.get();
        }(cell, builds, clock)));
  }
  // One sleeper is enough: the caller that runs the initialiser. The other fifteen either wait for
  // its value or arrive later and find it, so one advance serves all sixteen.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  for (auto& caller : callers) EXPECT_EQ(runtime.block_on(caller.join()).value(), 7);
  EXPECT_EQ(builds.load(), 1);
}

// A failing initialiser (an exception) and a cancelled one each leave the cell empty, and the
// next caller builds it.
TEST(AsyncOnceCell, NextCallerBuildsAfterAFailedOrCancelledInitialiser) {
  Runtime runtime(2);
  AsyncOnceCell<std::string> cell;
  ManualClock clock;

  auto failing = runtime.spawn([](AsyncOnceCell<std::string>& cell) -> asio::awaitable<void> {
    co_await cell.get_or_init([]() -> asio::awaitable<std::string> {
      throw std::runtime_error("backend down");
      // Not reached, but it makes the lambda a coroutine, so the exception is thrown when the
      // initialiser is awaited and not when it is called.
      co_return "";
    });
  }(cell));
  auto failed = runtime.block_on(failing.join());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Panicked);
  EXPECT_EQ(cell.get(), nullptr);

  auto stuck = runtime.spawn([](AsyncOnceCell<std::string>& cell, Clock& clock) -> asio::awaitable<void> {
    co_await cell.get_or_init([&]() -> asio::awaitable<std::string> {
      co_await sleep(std::chrono::hours(1), clock);
      co_return "never";
    });
  }(cell, clock));
  // Makes sure the abort hits an initialiser that is already suspended in its sleep, not a task
  // that has yet to start.
  clock.wait_for_sleepers(1);
  stuck.abort();
  EXPECT_EQ(runtime.block_on(stuck.join()).error().kind(), Error::Kind::Cancelled);

  // Runs after both failures on the same cell; a claim left behind by either would keep this
  // caller from building the value.
  auto value = runtime.block_on([](AsyncOnceCell<std::string>& cell) -> asio::awaitable<std::string> {
    auto value = co_await cell.get_or_init([]() -> asio::awaitable<std::string> { co_return "built"; });
    co_return value.get();
  }(cell));
  EXPECT_EQ(value, "built");
  EXPECT_EQ(*cell.get(), "built");
}

}  // namespace
}  // namespace vk::runtime
