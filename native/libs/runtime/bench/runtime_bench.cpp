// AsyncMutex costs beside std::mutex: an uncontended lock and unlock, and the hand-off of the
// lock from one task (or thread) to another that waits for it; and a round trip of one byte
// between two tasks over a socket pair. The table's figures are per operation; the like
// pairs (AsyncMutex / std::mutex) are timed in alternating rounds after the table, each printed
// with both medians.

#include <benchmark/benchmark.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bench_ratios/interleaved.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"

namespace {

using vk::runtime::AsyncMutex;
using vk::runtime::Runtime;

constexpr int batch = 10000;

void per_operation(benchmark::State& state, int per_iteration) {
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(state.iterations()) * per_iteration,
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

asio::awaitable<void> take_turns(AsyncMutex& mutex, int turns) {
  for (int i = 0; i < turns; ++i) {
    auto guard = co_await mutex.lock();
    benchmark::ClobberMemory();
  }
}

// Takes turns strictly with another task: while turns are left, the holder lets go only once the
// other task waits, so that every release hands the lock over, as the blocking counterpart's
// turn variable makes it.
asio::awaitable<void> alternate(AsyncMutex& mutex, int turns, std::atomic<int>& left) {
  for (int i = 0; i < turns; ++i) {
    auto guard = co_await mutex.lock();
    if (--left > 0) {
      while (mutex.waiters() == 0) std::this_thread::yield();
    }
  }
}

// One batch of uncontended locks and unlocks on a runtime of one worker.
void async_uncontended(Runtime& runtime, AsyncMutex& mutex) {
  runtime.block_on([](AsyncMutex& mutex) -> asio::awaitable<void> {
    for (int i = 0; i < batch; ++i) {
      auto guard = co_await mutex.lock();
      benchmark::DoNotOptimize(guard);
    }
  }(mutex));
}

void std_uncontended(std::mutex& mutex) {
  for (int i = 0; i < batch; ++i) {
    std::lock_guard guard(mutex);
    benchmark::ClobberMemory();
  }
}

// Two tasks on one worker take turns: each unlock hands the lock to the other task, which is
// waiting for it, and both stay on that worker's thread. A blocking lock has no like of this.
void AsyncMutexHandOffOneThread(benchmark::State& state) {
  Runtime runtime(1);
  AsyncMutex mutex;
  for (auto _ : state) {
    auto a = runtime.spawn(take_turns(mutex, batch / 2));
    auto b = runtime.spawn(take_turns(mutex, batch / 2));
    runtime.block_on(a.join()).value();
    runtime.block_on(b.join()).value();
  }
  per_operation(state, batch);
}

// Two tasks, each on a runtime of one worker of its own, take turns. The lock is fair, so every
// unlock hands it to the other task, whose thread must wake for it: the like of std_hand_off.
void async_hand_off(Runtime& first, Runtime& second, AsyncMutex& mutex) {
  std::atomic<int> left = batch;
  auto a = first.spawn(alternate(mutex, batch / 2, left));
  auto b = second.spawn(alternate(mutex, batch / 2, left));
  first.block_on(a.join()).value();
  second.block_on(b.join()).value();
}

// The blocking counterpart: two threads alternate strictly under a std::mutex.
void std_hand_off() {
  std::mutex mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  auto take_turns = [&](int me) {
    for (int i = 0; i < batch / 2; ++i) {
      std::unique_lock lock(mutex);
      turn_changed.wait(lock, [&] { return turn % 2 == me; });
      ++turn;
      turn_changed.notify_one();
    }
  };
  std::thread other(take_turns, 1);
  take_turns(0);
  other.join();
}

// One task sends a byte over a socket pair and waits for it to come back from another task. The
// second task is spawned onto another worker where there is one; what a round trip costs beyond
// the two system calls on each side is the runtime's scheduling of the two resumptions.
void SocketRoundTrip(benchmark::State& state) {
  using Socket = asio::local::stream_protocol::socket;
  Runtime runtime(static_cast<std::size_t>(state.range(0)));
  constexpr int rounds = batch / 10;
  for (auto _ : state) {
    runtime.block_on([](int rounds) -> asio::awaitable<void> {
      Socket ours(Runtime::current().executor()), theirs(Runtime::current().executor());
      asio::local::connect_pair(ours, theirs);
      auto echo = vk::runtime::spawn([](Socket socket, int rounds) -> asio::awaitable<void> {
        char byte;
        for (int i = 0; i < rounds; ++i) {
          co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::use_awaitable);
          co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::use_awaitable);
        }
      }(std::move(theirs), rounds));
      char byte = 'x';
      for (int i = 0; i < rounds; ++i) {
        co_await asio::async_write(ours, asio::buffer(&byte, 1), asio::use_awaitable);
        co_await asio::async_read(ours, asio::buffer(&byte, 1), asio::use_awaitable);
      }
      (co_await echo.join()).value();
    }(rounds));
  }
  per_operation(state, rounds);
}

}  // namespace

// Real time: the measuring thread mostly waits while the runtime's workers do the work.
BENCHMARK(AsyncMutexHandOffOneThread)->UseRealTime();
// 0 workers means one per processor core.
BENCHMARK(SocketRoundTrip)->Arg(1)->Arg(2)->Arg(0)->ArgName("workers")->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each call is a batch of `batch` operations.
  std::printf("\nAsyncMutex / std::mutex, per batch of %d operations:\n", batch);
  Runtime one(1), first(1), second(1);
  AsyncMutex mutex;
  std::mutex blocking;
  bool ok = vk::bench::compare(
                "uncontended lock and unlock", [&] { async_uncontended(one, mutex); },
                [&] { std_uncontended(blocking); })
                .has_value();
  ok = ok && vk::bench::compare(
                 "hand-off between two threads", [&] { async_hand_off(first, second, mutex); }, std_hand_off)
                 .has_value();
  return ok ? 0 : 1;
}
