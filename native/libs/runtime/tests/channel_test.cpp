/*
 * Checks four ways of handing values between tasks: a value sent once, a bounded queue, a
 * broadcast with a fixed history, and a cell that keeps the latest value. An end that has to wait
 * is moved or copied into a spawned task, and the test joins that task before it reads the
 * outcome. Closing is provoked by moving a sender into a block-local that is destroyed at once.
 * The time limit runs on a ManualClock, so it costs no real waiting.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::runtime {
namespace {

TEST(Oneshot, DeliversOnceAndReportsADroppedSender) {
  Runtime runtime(2);
  auto [tx, rx] = oneshot<std::string>();
  // The receiver is a parameter, not a capture: parameters live in the coroutine frame, while
  // captures would die with this temporary lambda.
  auto receiving = runtime.spawn([](OneshotReceiver<std::string> rx) -> asio::awaitable<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  EXPECT_TRUE(tx.send("ready"));
  EXPECT_EQ(runtime.block_on(receiving.join()).value(), "ready");

  auto [dropped, orphan] = oneshot<int>();
  { auto gone = std::move(dropped); }
  EXPECT_EQ(orphan.blocking_recv().error().kind(), Error::Kind::Closed);

  auto [unheard, deaf] = oneshot<int>();
  { auto gone = std::move(deaf); }
  EXPECT_TRUE(unheard.is_closed());
  EXPECT_FALSE(unheard.send(1));
}

TEST(Channel, SenderWaitsWhileFullAndValuesKeepTheirOrder) {
  Runtime runtime(2);
  ManualClock clock;
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error().kind(), Error::Kind::Full);

  // A send into the full channel waits until its time limit and queues nothing.
  auto limited = runtime.spawn([](Sender<int> tx, Clock& clock) -> asio::awaitable<Error::Kind> {
    auto sent = co_await timeout(std::chrono::seconds(1), tx.send(99), clock);
    co_return sent.error().kind();
  }(tx, clock));
  // The clock may move only once the time limit sleeps on it. An earlier advance could pass before
  // the deadline is taken, and nothing would move the clock again.
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(runtime.block_on(limited.join()).value(), Error::Kind::TimedOut);

  auto blocked = runtime.spawn(
      [](Sender<int> tx) -> asio::awaitable<std::expected<void, Error>> { co_return co_await tx.send(3); }(tx));
  // Taking 1 frees a slot, which lets the blocked send queue its 3 behind the 2.
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_TRUE(runtime.block_on(blocked.join()).value());
  EXPECT_EQ(rx.blocking_recv(), 2);
  EXPECT_EQ(rx.blocking_recv(), 3);
  // Empty, not closed, because tx is still alive; it also shows that the 99 of the timed-out send
  // was not queued.
  EXPECT_EQ(rx.try_recv().error().kind(), Error::Kind::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.blocking_recv(), std::nullopt) << "all senders gone and drained";
}

TEST(Channel, ClosingTheReceiverFailsWaitingAndLaterSenders) {
  Runtime runtime(2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto blocked = runtime.spawn(
      [](Sender<int> tx) -> asio::awaitable<std::expected<void, Error>> { co_return co_await tx.send(2); }(tx));
  rx.close();
  // The outer value() unwraps the join, the inner result is that of the send. Closed is expected
  // whether the task was already waiting or reaches its send after the close.
  EXPECT_EQ(runtime.block_on(blocked.join()).value().error().kind(), Error::Kind::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error().kind(), Error::Kind::Closed);
  EXPECT_EQ(rx.blocking_recv(), 1) << "values queued before the close stay receivable";
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedAndContinuesFromTheOldest) {
  auto tx = broadcast<int>(3);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1).value(), 1u);
  auto late = tx.subscribe();
  // Nobody reads meanwhile, yet these sends succeed: a full broadcast drops its oldest value
  // instead of refusing the new one.
  for (int v = 2; v <= 6; ++v) ASSERT_TRUE(tx.send(v));
  // `early` missed 1, 2 and 3: only 4, 5, 6 are kept.
  auto lagged = early.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind(), Error::Kind::Lagged);
  EXPECT_EQ(lagged.error().skipped(), 3u);
  EXPECT_EQ(early.try_recv().value(), 4);
  // `late` subscribed after 1 and missed 2 and 3.
  EXPECT_EQ(late.try_recv().error().skipped(), 2u);
  EXPECT_EQ(late.try_recv().value(), 4);
  EXPECT_EQ(late.try_recv().value(), 5);
  EXPECT_EQ(late.try_recv().value(), 6);
  EXPECT_EQ(late.try_recv().error().kind(), Error::Kind::Empty);
}

TEST(Broadcast, EveryReceiverSeesEachValueAndThenTheClose) {
  Runtime runtime(2);
  auto tx = broadcast<std::string>(4);
  auto collect = [](BroadcastReceiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto value = co_await rx.recv();
      if (!value) {
        seen.push_back(value.error().to_string());
        co_return seen;
      }
      seen.push_back(*value);
    }
  };
  // Both subscriptions are made here, before the first send, so a task that starts late still
  // misses nothing. Three values fit the capacity of 4, so neither receiver can lag.
  auto a = runtime.spawn(collect(tx.subscribe()));
  auto b = runtime.spawn(collect(tx.subscribe()));
  ASSERT_EQ(tx.send("").value(), 2u);
  tx.send("x");
  tx.send("y");
  { auto gone = std::move(tx); }
  std::vector<std::string> expected{"", "x", "y", "channel closed"};
  EXPECT_EQ(runtime.block_on(a.join()).value(), expected);
  EXPECT_EQ(runtime.block_on(b.join()).value(), expected);
  EXPECT_EQ(broadcast<int>(1).send(1).error().kind(), Error::Kind::Closed) << "no receivers";
}

TEST(Watch, ReceiverSeesTheLatestValueAndWaitsForChanges) {
  Runtime runtime(2);
  auto [tx, rx] = watch<int>(0);
  // The initial value counts as already seen.
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 2) << "only the latest value is kept";
  // The task gets a copy of rx that has seen 2, so it finds 3 whether that is sent before or after
  // it starts waiting.
  auto waiting = runtime.spawn([](WatchReceiver<int> rx) -> asio::awaitable<int> {
    (co_await rx.changed()).value();
    co_return rx.borrow();
  }(rx));
  tx.send(3);
  EXPECT_EQ(runtime.block_on(waiting.join()).value(), 3);
  { auto gone = std::move(tx); }
  // 3 is still unseen by `rx`: the first wait gives it, the second finds the sender gone.
  auto waits = runtime.block_on([](WatchReceiver<int>& rx) -> asio::awaitable<std::vector<bool>> {
    auto first = co_await rx.changed();
    auto second = co_await rx.changed();
    EXPECT_EQ(second.error().kind(), Error::Kind::Closed);
    co_return std::vector<bool>{first.has_value(), second.has_value()};
  }(rx));
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
  // The last value stays readable after the sender is gone.
  EXPECT_EQ(rx.borrow(), 3);
}

}  // namespace
}  // namespace vk::runtime
