#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tracing/tracing.h"

namespace vk::runtime {
namespace {

asio::awaitable<int> answer() { co_return 42; }

// Records what the panic hook sees while a test runs.
class HookRecorder {
 public:
  HookRecorder() {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      seen_.push_back(info);
    });
  }
  ~HookRecorder() { set_panic_hook(std::move(previous_)); }
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<PanicInfo> seen_;
  PanicHook previous_;
};

TEST(Runtime, SpawnJoinAndBlockOn) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  auto spawned = runtime.spawn(answer());
  EXPECT_EQ(runtime.block_on(std::move(spawned)), 42);
  int joined = runtime.block_on([]() -> asio::awaitable<int> {
    auto handle = spawn(answer());
    co_return (co_await handle.join()).value() + 1;
  }());
  EXPECT_EQ(joined, 43);
}

// A task that waits for an I/O object of another worker's loop moves to that loop: the
// completion resumes it on the loop's thread, and what it posts, times or opens afterwards stays
// there.
TEST(Runtime, ATaskMovesToTheLoopThatCompletesItsIo) {
  using Socket = asio::local::stream_protocol::socket;
  struct Seen {
    std::thread::id started, resumed, after_post, after_timer;
    bool opens_on_its_loop = false;
  };
  Runtime runtime(2);
  auto [socket_tx, socket_rx] = oneshot<Socket>();
  auto [reading_tx, reading_rx] = channel<asio::any_io_executor>(1);
  auto task = runtime.spawn([](Runtime& runtime, OneshotReceiver<Socket> socket_rx,
                               Sender<asio::any_io_executor> reading) -> asio::awaitable<Seen> {
    Seen seen;
    Socket socket = (co_await socket_rx.recv()).value();
    seen.started = std::this_thread::get_id();
    (co_await reading.send(runtime.executor())).value();
    char byte;
    co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
    seen.resumed = std::this_thread::get_id();
    co_await asio::post(asio::use_awaitable);
    seen.after_post = std::this_thread::get_id();
    co_await sleep(Clock::duration::zero());
    seen.after_timer = std::this_thread::get_id();
    auto& own_loop = asio::query(co_await asio::this_coro::executor, asio::execution::context);
    seen.opens_on_its_loop = &asio::query(runtime.executor(), asio::execution::context) == &own_loop;
    co_return seen;
  }(runtime, std::move(socket_rx), std::move(reading_tx)));

  // Workers are dealt in turn: the task went to the first, these sockets go to the second.
  auto other = runtime.executor();
  std::promise<std::thread::id> other_thread;
  asio::post(other, [&] { other_thread.set_value(std::this_thread::get_id()); });
  const auto loop_thread = other_thread.get_future().get();
  Socket ours(other), theirs(other);
  asio::local::connect_pair(ours, theirs);
  socket_tx.send(std::move(theirs));

  // The byte goes out once the handler that began the read has returned on the task's first
  // loop, so that the task is idle when the read completes.
  std::promise<void> idle;
  asio::post(reading_rx.blocking_recv().value(), [&] { idle.set_value(); });
  idle.get_future().wait();
  asio::write(ours, asio::buffer("x", 1));

  auto seen = runtime.block_on(task.join()).value();
  ASSERT_NE(seen.started, loop_thread);
  EXPECT_EQ(seen.resumed, loop_thread);
  EXPECT_EQ(seen.after_post, loop_thread);
  EXPECT_EQ(seen.after_timer, loop_thread);
  EXPECT_TRUE(seen.opens_on_its_loop);
}

struct Blowup {};

const int raise_line = __LINE__ + 1;
void raise_panic() { panic("operation table corrupt"); }

TEST(Runtime, FatalErrorEndsOnlyItsTaskAndReachesTheHook) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::optional<std::string> message;
    std::optional<int> line;
  } cases[] = {
      {"panic()", raise_panic, "operation table corrupt", raise_line},
      {"escaping std::exception", [] { throw std::runtime_error("bad state"); }, "bad state", std::nullopt},
      {"escaping non-standard exception", [] { throw Blowup{}; }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRecorder hook;
    Runtime runtime(2);
    auto [tx, rx] = oneshot<int>();
    auto survivor = runtime.spawn(
        [](OneshotReceiver<int> rx) -> asio::awaitable<int> { co_return (co_await rx.recv()).value(); }(std::move(rx)));
    auto failing = runtime.spawn([](std::function<void()> fail) -> asio::awaitable<void> {
      fail();
      co_return;
    }(c.fail));
    auto ended = runtime.block_on(failing.join());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), Error::Kind::Panicked);
    EXPECT_EQ(ended.error().detail(), c.message.value_or(""));

    auto seen = hook.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, c.message);
    EXPECT_EQ(seen[0].location.has_value(), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(seen[0].location->line(), static_cast<unsigned>(*c.line));
      EXPECT_NE(std::string(seen[0].location->file_name()).find("task_test.cpp"), std::string::npos);
      EXPECT_EQ(ended.error().location()->line(), static_cast<unsigned>(*c.line));
    }

    tx.send(7);
    EXPECT_EQ(runtime.block_on(survivor.join()).value(), 7) << "the other task runs on";
  }
}

TEST(Runtime, ReportFatalTellsTheHookOnceAndReturns) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::size_t reports;
    std::optional<std::string> message;
  } cases[] = {
      {"std::exception", std::make_exception_ptr(std::runtime_error("bad pattern")), 1, "bad pattern"},
      {"non-standard exception", std::make_exception_ptr(Blowup{}), 1, std::nullopt},
      {"panic already reported", std::make_exception_ptr(detail::PanicUnwind{{"reported", std::nullopt}}), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookRecorder hook;
    report_fatal(c.error);
    auto seen = hook.seen();
    ASSERT_EQ(seen.size(), c.reports);
    if (c.reports == 1) {
      EXPECT_EQ(seen[0].message, c.message);
      EXPECT_FALSE(seen[0].location);
    }
  }
}

TEST(Runtime, AbortedTaskReportsCancelled) {
  Runtime runtime(2);
  ManualClock clock;
  auto sleeper = runtime.spawn(sleep(std::chrono::hours(1), clock));
  clock.wait_for_sleepers(1);
  sleeper.abort();
  EXPECT_EQ(runtime.block_on(sleeper.join()).error().kind(), Error::Kind::Cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Awaitable operators gather the cancellations of their branches into one multiple_exceptions;
// a task ended that way, by abort or by the runtime's end, is cancelled, not a panic.
TEST(Runtime, EndingATaskThatWaitsOnParallelBranchesIsQuiet) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "abort");
    HookRecorder hook;
    Runtime runtime(2);
    ManualClock clock;
    const auto hour = std::chrono::hours(1);
    auto branches = runtime.spawn(sleep(hour, clock) && (sleep(hour, clock) && sleep(hour, clock)));
    clock.wait_for_sleepers(3);
    if (by_shutdown) {
      runtime.shutdown();
    } else {
      branches.abort();
      EXPECT_EQ(runtime.block_on(branches.join()).error().kind(), Error::Kind::Cancelled);
    }
    EXPECT_TRUE(hook.seen().empty()) << hook.seen().front().message.value_or("");
  }
}

// A handle kept past the runtime (as state that is torn down after the application) holds the
// ended task's result, not its strand, which would reach into the destroyed event loop.
TEST(Runtime, AJoinHandleMayOutliveItsRuntime) {
  ManualClock clock;
  std::optional<JoinHandle<void>> sleeper;
  {
    Runtime runtime(2);
    sleeper = runtime.spawn(sleep(std::chrono::hours(1), clock));
    clock.wait_for_sleepers(1);
  }
  EXPECT_TRUE(sleeper->is_finished());
  sleeper.reset();
}

TEST(Runtime, ManySpawnsLeaveAWaitingTaskRunning) {
  Runtime runtime(2);
  ManualClock clock;
  auto sleeper = runtime.spawn(sleep(std::chrono::hours(1), clock));
  clock.wait_for_sleepers(1);
  for (int i = 0; i < 500; ++i) runtime.block_on(runtime.spawn(answer()).join()).value();
  EXPECT_EQ(clock.sleepers(), 1u) << "a task that is still waiting was ended by a later spawn";
  EXPECT_FALSE(sleeper.is_finished());
  clock.advance(std::chrono::hours(1));
  EXPECT_TRUE(runtime.block_on(sleeper.join()).has_value());
}

TEST(Runtime, RunInTaskGivesTheTasksValueOrItsPanic) {
  HookRecorder hook;
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(run_in_task(answer())).value(), 42);
  auto failed = runtime.block_on(run_in_task([]() -> asio::awaitable<int> {
    panic("handler exploded");
    co_return 0;
  }()));
  EXPECT_EQ(failed.error().kind(), Error::Kind::Panicked);
  EXPECT_EQ(failed.error().detail(), "handler exploded");
  EXPECT_EQ(hook.seen().size(), 1u);
}

// What a task run for its caller saw of a text in the caller's frame.
struct Borrowed {
  std::atomic<bool> lender_gone = false;
  std::atomic<bool> read_after_lender_went = false;
  std::string read;
};

// Reads the caller's text after its wait, also when the wait was ended, as a task does that turns
// a failed wait into a value.
asio::awaitable<void> read_after_waiting(const std::string& lent, Clock& clock, std::shared_ptr<Borrowed> seen) {
  try {
    co_await sleep(std::chrono::hours(1), clock);
  } catch (const std::system_error&) {
  }
  seen->read_after_lender_went = seen->lender_gone.load();
  seen->read = lent;
}

// Tells when it goes.
class Lender {
 public:
  explicit Lender(std::shared_ptr<Borrowed> seen) : seen_(std::move(seen)) {}
  ~Lender() { seen_->lender_gone = true; }
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  const std::string text = std::string(64, 'x');  // on the heap, where the sanitizers see a late read

 private:
  std::shared_ptr<Borrowed> seen_;
};

asio::awaitable<void> lend_to_task(Clock& clock, std::shared_ptr<Borrowed> seen) {
  const Lender lender(seen);
  auto task = read_after_waiting(lender.text, clock, seen);
  (void)co_await run_in_task(std::move(task));
}

// A caller ended while its task runs, by an abort or by the runtime's end (which ends every
// waiting task, the caller's end coming first on one worker), goes only once the task is done
// with the caller's frame: the task is ended with it.
TEST(Runtime, ATaskRunForItsCallerIsDoneWithTheCallersFrameBeforeTheCallerGoes) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "abort");
    ManualClock clock;
    Runtime runtime(1);
    auto seen = std::make_shared<Borrowed>();
    auto caller = runtime.spawn(lend_to_task(clock, seen));
    clock.wait_for_sleepers(1);
    if (by_shutdown) {
      runtime.shutdown();
    } else {
      caller.abort();
      EXPECT_EQ(runtime.block_on(caller.join()).error().kind(), Error::Kind::Cancelled);
    }
    EXPECT_TRUE(seen->lender_gone);
    EXPECT_EQ(seen->read, std::string(64, 'x')) << "the caller went while its task still ran";
    EXPECT_FALSE(seen->read_after_lender_went) << "the task read the caller's frame after it went";
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

TEST(Runtime, BlockOnInsideAWorkerDoesNotStarveThePool) {
  Runtime runtime(1);
  int value = runtime.block_on([](Runtime& runtime) -> asio::awaitable<int> {
    // The only worker blocks here; a stand-in runs the inner task.
    co_return runtime.block_on(answer());
  }(runtime));
  EXPECT_EQ(value, 42);
}

TEST(Runtime, SpawnBlockingReturnsItsValueOrItsPanic) {
  HookRecorder hook;
  Runtime runtime(1);
  EXPECT_EQ(runtime.block_on(runtime.spawn_blocking([] { return std::string("read"); }).join()).value(), "read");
  auto failed = runtime.block_on(runtime.spawn_blocking([] { panic("disk gone"); }).join());
  EXPECT_EQ(failed.error().kind(), Error::Kind::Panicked);
  EXPECT_EQ(failed.error().detail(), "disk gone");
  EXPECT_EQ(hook.seen().size(), 1u);
}

TEST(TaskSet, CollectsResultsAsTasksFinishAndAbortsTheRestWhenDropped) {
  Runtime runtime(2);
  ManualClock clock;
  auto results = runtime.block_on([](Runtime& runtime, ManualClock& clock) -> asio::awaitable<std::vector<int>> {
    TaskSet<int> set(runtime);
    for (int seconds : {3, 1, 2}) {
      set.spawn([](int seconds, Clock& clock) -> asio::awaitable<int> {
        co_await sleep(std::chrono::seconds(seconds), clock);
        co_return seconds;
      }(seconds, clock));
    }
    std::vector<int> order;
    for (int step = 0; step < 3; ++step) {
      co_await runtime.spawn_blocking([&] { clock.wait_for_sleepers(3 - step); }).join();
      clock.advance(std::chrono::seconds(1));
      order.push_back((co_await set.join_next()).value().value());
    }
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return order;
  }(runtime, clock));
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));

  {
    TaskSet<void> set(runtime);
    set.spawn(sleep(std::chrono::hours(1), clock));
    clock.wait_for_sleepers(1);
  }
  while (clock.sleepers() != 0) std::this_thread::yield();  // the dropped set's task is cancelled
}

tracing::Span make_span(const char* name) {
  return tracing::Span(std::make_shared<tracing::SpanData>(
      tracing::Level::info, "runtime_test", name, std::source_location::current(), std::vector<tracing::Field>{}));
}

std::vector<std::string> current_spans() {
  std::vector<std::string> names;
  for (const auto& span : tracing::current_context().spans()) names.emplace_back(span->name());
  return names;
}

// Spans follow each task across suspensions and threads: a task starts with its spawner's
// spans, and what it enters stays its own.
TEST(Runtime, EveryResumptionRunsInTheTasksOwnContextForkedAtSpawn) {
  Runtime runtime(4);
  ManualClock clock;
  using Seen = std::vector<std::vector<std::string>>;
  auto task = [](Clock& clock, const char* name) -> asio::awaitable<Seen> {
    Seen seen{current_spans()};
    auto entered = make_span(name).enter();
    co_await sleep(std::chrono::seconds(1), clock);
    seen.push_back(current_spans());
    auto child = spawn([]() -> asio::awaitable<std::vector<std::string>> { co_return current_spans(); }());
    seen.push_back((co_await child.join()).value());
    co_return seen;
  };
  JoinHandle<Seen> a = [&] {
    auto outer = make_span("spawner").enter();
    return runtime.spawn(task(clock, "a"));
  }();
  auto b = runtime.spawn(task(clock, "b"));
  clock.wait_for_sleepers(2);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(runtime.block_on(a.join()).value(), (Seen{{"spawner"}, {"spawner", "a"}, {"spawner", "a"}}));
  EXPECT_EQ(runtime.block_on(b.join()).value(), (Seen{{}, {"b"}, {"b"}}));
  EXPECT_TRUE(current_spans().empty());
}

}  // namespace
}  // namespace vk::runtime
