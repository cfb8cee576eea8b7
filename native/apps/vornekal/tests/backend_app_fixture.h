#pragma once
// The application started against the in-process test backend, with the answer queries'
// back-offs optionally on a manual clock that a helper thread moves past every wait they draw.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app_fixture.h"
#include "fake_backend/fake_backend.h"

namespace vk::app::testing {

class BackendAppFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto started = fake_backend::FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
    backend->point_environment_here();
    start();
  }

  void TearDown() override {
    stop_driving = true;
    if (driver.joinable()) driver.join();
    AppFixture::TearDown();
  }

  // Puts the network manager's back-offs on `clock` and moves it whenever a query sleeps, by
  // more than the longest wait it can draw, so a query gives up on an absent backend at once
  // instead of after seconds.
  void drive_backoffs() {
    runtime_.block_on([](grpc_client::ManagerHandle shared, runtime::ManualClock* clock) -> asio::awaitable<void> {
      auto manager = co_await shared->lock();
      manager->set_timing({clock, [] { return 0.0; }});
    }(state().network_manager, &clock));
    driver = std::thread([this] {
      while (!stop_driving) {
        if (!hold && clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(300));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  std::unique_ptr<fake_backend::FakeBackend> backend;
  runtime::ManualClock clock;
  std::atomic<bool> hold{false};  // while set, the back-off waits are not cut short
  std::atomic<bool> stop_driving{false};
  std::thread driver;
};

}  // namespace vk::app::testing
