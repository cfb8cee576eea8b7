#pragma once
// The backend connection's tests run against the in-process TLS test backend, which the three
// service URI variables point at (in-process test values, never the environment); back-offs run on a manual clock with
// a fixed random source.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "grpc-client/network_manager.h"
#include "runtime/runtime.h"

namespace vk::grpc_client::testing {

using fake_backend::FakeBackend;
using fake_backend::Reply;

// The random source that makes every wait exactly half its interval.
inline double lowest_draw() { return 0.0; }

// The waits a back-off gives with lowest_draw(): half of each interval, which grows by 1.5 up to
// `max_interval`; each rounded up to the next millisecond.
inline std::vector<runtime::Clock::duration> half_interval_waits(std::chrono::milliseconds max_interval,
                                                                 std::size_t count = 40) {
  std::vector<runtime::Clock::duration> waits;
  double interval = 500.0;
  for (std::size_t i = 0; i < count; ++i) {
    waits.push_back(std::chrono::milliseconds(static_cast<long>(interval / 2) + 1));
    interval = std::min(interval * 1.5, static_cast<double>(max_interval.count()));
  }
  return waits;
}

// Moves the clock by the next of `waits` whenever the task sleeps on it, until the task ends (or a
// generous real-time limit passes, which fails the test).
template <class T>
std::expected<T, runtime::Error> drive(runtime::Runtime& rt, runtime::ManualClock& clock, runtime::JoinHandle<T> task,
                                       const std::vector<runtime::Clock::duration>& waits) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t next = 0;
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the task did not end within 60 s; " << next << " waits were given";
      task.abort();
      break;
    }
    if (clock.sleepers() > 0) {
      clock.advance(next < waits.size() ? waits[next] : std::chrono::hours(1));
      ++next;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return rt.block_on(task.join());
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    backend->point_environment_here();
    reset_static_manager();
  }

  void TearDown() override {
    for (const char* variable : {"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI", "LOCKDOWN_GRPC_SERVER_URI"})
      clear_test_variable(variable);
    reset_static_manager();
  }

  // A manager whose back-offs run on the test's clock.
  QueryTiming manual_timing() { return QueryTiming{&clock, lowest_draw}; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  runtime::Runtime rt{4};
  runtime::ManualClock clock;
  std::unique_ptr<FakeBackend> backend;
};

}  // namespace vk::grpc_client::testing
