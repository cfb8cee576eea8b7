#pragma once

// A headless application with the "io" plugin on a given disk list and a manual clock, one window
// "main" showing the application's own page, and a record of every "available_disks" event.

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "disk_fixture.h"
#include "io-plugin/endpoint_monitor/external_disk_monitor.h"
#include "io-plugin/plugin.h"
#include "shell/headless.h"

namespace vk::io_plugin::testing {

using shell::Json;
using namespace std::chrono_literals;

// The answer of a read: [name, text] pairs in order.
inline Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  Json out = Json::array();
  for (const auto& [name, text] : list) out.push_back(Json::array({name, text}));
  return out;
}

class AppHarness {
 public:
  explicit AppHarness(std::shared_ptr<const macos_standin::DiskReader> disks) {
    auto built =
        shell::Builder().plugin(init({.disks = std::move(disks), .clock = &clock_})).worker_threads(2).build(backend_);
    if (!built) throw std::runtime_error(built.error().message());
    app_ = *built;
    if (auto started = app_->start(); !started) throw std::runtime_error(started.error().message());
    auto window = app_->create_window({.label = "main", .title = "Test", .inner_size = {800, 600}});
    (void)(*window)->add_child({.label = "main", .url = shell::WebviewUrl::app("index.html")}, {}, {800, 600});
    backend_->pump();
    app_->listen(std::string(kAvailableDisksEvent), [this](std::uint32_t, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
      changed_.notify_all();
    });
  }
  // Ends the application while the clock and the event record its tasks use still exist.
  ~AppHarness() { app_->shutdown(); }

  shell::Answer call(std::string command, Json args = Json::object()) {
    auto answer = backend_->wait(backend_->invoke("main", "plugin:io|" + std::move(command), std::move(args)));
    if (!answer) return std::unexpected(std::string("no answer within the time limit"));
    return *answer;
  }

  // The payload of event number `index` (from 0), waiting for it.
  Json event(std::size_t index) {
    std::unique_lock lock(mutex_);
    const bool arrived = changed_.wait_for(lock, 30s, [&] { return events_.size() > index; });
    if (!arrived) ADD_FAILURE() << "no available_disks event number " << index;
    return arrived ? events_[index] : Json();
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Starts the monitor and returns its first announcement.
  Json start() {
    const std::size_t before = event_count();
    EXPECT_EQ(call("start_endpoint_monitoring"), Json(nullptr));
    return event(before);
  }
  // Lets one more tick of the running monitor happen and waits until it is done.
  void tick() {
    wait_until_ticking();
    clock_.advance(3s);
    wait_until_ticking();
  }
  // Waits until the monitor waits for its next tick.
  void wait_until_ticking() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (clock_.sleepers() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the monitor never waited for its next tick";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // The id of the disk mounted at `path` in an announcement.
  static std::string id_of(const Json& payload, const fs::path& path) {
    for (const auto& [id, info] : payload.items()) {
      if (info == path.string()) return id;
    }
    ADD_FAILURE() << "no disk at " << path << " in " << payload.dump();
    return {};
  }

  runtime::ManualClock clock_;
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

}  // namespace vk::io_plugin::testing
