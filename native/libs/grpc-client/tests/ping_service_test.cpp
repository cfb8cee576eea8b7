#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend_fixture.h"
#include "grpc-client/ping_service.h"
#include "protocol-client/methods.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "tracing/testing.h"

namespace vk::grpc_client::testing {
namespace {

using protocol::kPingPath;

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

using Ping = BackendTest;

TEST(PingEventTest, SerialisesAdjacentlyTagged) {
  EXPECT_EQ(PingEvent{137}.to_json(), R"({"event":"success","data":{"latency_ms":137}})");
  EXPECT_EQ(PingEvent{}.to_json(), R"({"event":"failure"})");
}

TEST(PingEventTest, DiagnosticsHostsAreTheRegionsDefaultsWhateverTheOverrides) {
  ::setenv("EVENT_GRPC_SERVER_URI", "https://elsewhere:1", 1);
  EXPECT_EQ(
      PingService::diagnostics_hosts(Region::Dev),
      (std::vector<std::string>{default_uri(Service::Assignment, Region::Dev), default_uri(Service::Event, Region::Dev),
                                default_uri(Service::Lockdown, Region::Dev)}));
  ::unsetenv("EVENT_GRPC_SERVER_URI");
}

TEST_F(Ping, EveryFiveSecondsWithDiagnosticsOncePerLossOfConnectivity) {
  const auto denied = Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no");
  backend->script(kPingPath, {Reply::raw(""), denied, denied, Reply::raw(""), denied});
  auto headless = std::make_shared<shell::HeadlessBackend>();
  auto app = shell::Builder().build(headless);
  ASSERT_TRUE(app);
  PingEvents events;
  (*app)->listen("network_ping", [&](std::uint32_t, const shell::Json& payload) { events.add(payload); });

  std::mutex mutex;
  std::vector<std::vector<std::string>> diagnosed;
  PingOptions options;
  options.clock = &clock;
  options.diagnostics = [&](std::vector<std::string> hosts) -> asio::awaitable<DiagnosticReport> {
    std::lock_guard lock(mutex);
    diagnosed.push_back(std::move(hosts));
    co_return DiagnosticReport{false, [] { return std::string("{}"); }};
  };
  tracing::testing::ScopedCapture capture;
  PingService::start(*app, options);

  const std::string success = R"({"data":{"latency_ms":0},"event":"success"})";
  const std::string failure = R"({"event":"failure"})";
  const std::vector<std::string> expected = {success, failure, failure, success, failure};
  for (std::size_t cycle = 1; cycle <= expected.size(); ++cycle) {
    events.wait_for(cycle);
    if (cycle == expected.size()) break;
    clock.wait_for_sleepers(1);  // the next tick is due 5 s later
    clock.advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(events.wait_for(expected.size()), expected);
  EXPECT_EQ(backend->calls(kPingPath).size(), expected.size());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(diagnosed.size(), 2U);
    EXPECT_EQ(diagnosed[0], PingService::diagnostics_hosts(Region::Eu));
  }
  std::vector<std::string> logged;
  for (const auto& event : capture.events())
    if (event.target == "grpc::ping_service" && event.level <= tracing::Level::info) logged.push_back(event.message);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Ping failed", "connectivity dropped, running diagnostics...",
                                      "Diagnostic ran: {}", "one or more hosts have problems with gRPC connections",
                                      "Ping failed", "Ping failed", "connectivity dropped, running diagnostics...",
                                      "Diagnostic ran: {}", "one or more hosts have problems with gRPC connections"}));
  (*app)->shutdown();  // the ping's task ends here, while the clock and the listener's record exist
}

}  // namespace
}  // namespace vk::grpc_client::testing
