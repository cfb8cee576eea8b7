#pragma once
// What the ping's tests watch: the events the frontend receives, and the lines logged.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "tracing/testing.h"

namespace vk::grpc_client::testing {

// What the frontend receives: the "network_ping" payloads, in order.
class PingEvents {
 public:
  void add(const shell::Json& payload) {
    std::lock_guard lock(mutex_);
    payloads_.push_back(payload.dump());
    changed_.notify_all();
  }
  // Waits (at most 30 s) until `count` payloads have arrived.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return payloads_.size() >= count; }))
        << "waited for " << count << " network_ping events, got " << payloads_.size();
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

// The lines logged by targets starting with `target`: the message and the fields' "name=value".
inline std::vector<std::string> lines(const tracing::testing::ScopedCapture& capture, std::string_view target) {
  std::vector<std::string> found;
  for (const auto& event : capture.events()) {
    if (!event.target.starts_with(target) || event.level > tracing::Level::info) continue;
    std::string line = event.message;
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    found.push_back(line);
  }
  return found;
}

}  // namespace vk::grpc_client::testing
