/*
 * Pins the text of ping events and the hosts that diagnostics probe, then runs the ping loop
 * against scripted replies. In that run the test advances the clock itself and waits for each
 * event before moving on, so cycles follow one another without real five-second waits. Events,
 * diagnostics runs, backend calls and log lines are then compared for the same five cycles.
 */
#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "grpc-client/ping_service.h"
#include "ping_events.h"
#include "protocol-client/methods.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "tracing/testing.h"

namespace vk::grpc_client::testing {
namespace {

using protocol::kPingPath;

using Ping = BackendTest;

TEST(PingEventTest, SerialisesAdjacentlyTagged) {
  // The latency alone selects the variant: without one the event is a failure and has no data key.
  EXPECT_EQ(PingEvent{137}.to_json(), R"({"event":"success","data":{"latency_ms":137}})");
  EXPECT_EQ(PingEvent{}.to_json(), R"({"event":"failure"})");
}

TEST(PingEventTest, DiagnosticsHostsAreTheRegionsDefaultsWhateverTheOverrides) {
  set_test_variable("EVENT_GRPC_SERVER_URI", "https://elsewhere:1");
  // Expectations that don't abort let the test reach the line that clears the variable even when
  // they fail.
  EXPECT_EQ(
      PingService::diagnostics_hosts(Region::Dev),
      (std::vector<std::string>{default_uri(Service::Assignment, Region::Dev), default_uri(Service::Event, Region::Dev),
                                default_uri(Service::Lockdown, Region::Dev)}));
  clear_test_variable("EVENT_GRPC_SERVER_URI");
}

TEST_F(Ping, EveryFiveSecondsWithDiagnosticsOncePerLossOfConnectivity) {
  const auto denied = Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no");
  // Cycles 2 and 5 each follow a success, so they start diagnostics; cycle 3 follows a failure and
  // doesn't, which makes two runs.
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

  // Here data precedes event, unlike in to_json, because the listener records the parsed payload
  // dumped again. The latency is 0 as the clock moves only between pings.
  const std::string success = R"({"data":{"latency_ms":0},"event":"success"})";
  const std::string failure = R"({"event":"failure"})";
  const std::vector<std::string> expected = {success, failure, failure, success, failure};
  for (std::size_t cycle = 1; cycle <= expected.size(); ++cycle) {
    events.wait_for(cycle);
    // Leaving before another advance keeps a sixth ping from coming due, so the call count below
    // can be exact.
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
  // The second failure repeats the first: only counted, and the count written once a ping
  // succeeds; the failure after that success is whole again.
  const std::string denied_text =
      R"(status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })";
  // Cycle 2 gives the first four lines, cycle 3 none, cycle 4 the repeated=1 line and cycle 5 the
  // last four.
  EXPECT_EQ(
      lines(capture, "grpc::ping_service"),
      (std::vector<std::string>{"Ping failed error=" + denied_text, "connectivity dropped, running diagnostics...",
                                "Diagnostic ran: {} region=eu", "one or more hosts have problems with gRPC connections",
                                "Ping failed error=" + denied_text + " repeated=1", "Ping failed error=" + denied_text,
                                "connectivity dropped, running diagnostics...", "Diagnostic ran: {} region=eu",
                                "one or more hosts have problems with gRPC connections"}));
  (*app)->shutdown();  // the ping's task ends here, while the clock and the listener's record exist
}

}  // namespace
}  // namespace vk::grpc_client::testing
