// AsyncMutex costs beside std::mutex: an uncontended lock and unlock, and the hand-off of the
// lock from one task (or thread) to another that waits for it; and a round trip of one byte
// between two tasks over a socket pair. Each figure is per operation.

#include <benchmark/benchmark.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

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

void AsyncMutexUncontended(benchmark::State& state) {
  Runtime runtime(1);
  AsyncMutex mutex;
  for (auto _ : state) {
    runtime.block_on([](AsyncMutex& mutex) -> asio::awaitable<void> {
      for (int i = 0; i < batch; ++i) {
        auto guard = co_await mutex.lock();
        benchmark::DoNotOptimize(guard);
      }
    }(mutex));
  }
  per_operation(state, batch);
}

void StdMutexUncontended(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      std::lock_guard guard(mutex);
      benchmark::ClobberMemory();
    }
  }
  per_operation(state, batch);
}

// Two tasks take turns: each unlock hands the lock to the other task, which is waiting for it.
void AsyncMutexHandOff(benchmark::State& state) {
  Runtime runtime(static_cast<std::size_t>(state.range(0)));
  AsyncMutex mutex;
  auto take_turns = [](AsyncMutex& mutex, int turns) -> asio::awaitable<void> {
    for (int i = 0; i < turns; ++i) {
      auto guard = co_await mutex.lock();
      benchmark::ClobberMemory();
    }
  };
  for (auto _ : state) {
    auto a = runtime.spawn(take_turns(mutex, batch / 2));
    auto b = runtime.spawn(take_turns(mutex, batch / 2));
    runtime.block_on(a.join()).value();
    runtime.block_on(b.join()).value();
  }
  per_operation(state, batch);
}

// The blocking counterpart: two threads alternate strictly under a std::mutex.
void StdMutexHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable turn_changed;
  for (auto _ : state) {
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
  per_operation(state, batch);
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
BENCHMARK(AsyncMutexUncontended)->UseRealTime();
BENCHMARK(StdMutexUncontended)->UseRealTime();
BENCHMARK(AsyncMutexHandOff)->Arg(1)->Arg(2)->ArgName("workers")->UseRealTime();
BENCHMARK(StdMutexHandOff)->UseRealTime();
// 0 workers means one per processor core.
BENCHMARK(SocketRoundTrip)->Arg(1)->Arg(2)->Arg(0)->ArgName("workers")->UseRealTime();
BENCHMARK_MAIN();
