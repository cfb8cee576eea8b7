#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_fixture.h"
#include "grpc-client/ping_service.h"
#include "ping_events.h"
#include "protocol-client/methods.h"
#include "shell/app.h"
#include "shell/headless.h"

namespace vk::grpc_client::testing {
namespace {

using protocol::kPingPath;

// The application at rest with the backend out of reach: its ping every 5 s, on the test's clock
// unless a test lets it run in real time.
class Offline : public BackendTest {
 protected:
  // Builds the application and starts its ping, the manager's waits on the ping's clock.
  void start_pinging(runtime::Clock& ping_clock) {
    backend->stop();
    auto built = shell::Builder().build(std::make_shared<shell::HeadlessBackend>());
    ASSERT_TRUE(built);
    app = std::move(*built);
    app->listen("network_ping", [this](std::uint32_t, const shell::Json& payload) { events.add(payload); });
    PingOptions options;
    options.clock = &ping_clock;
    options.diagnostics = [](std::vector<std::string>) -> asio::awaitable<DiagnosticReport> {
      co_return DiagnosticReport{true, [] { return std::string("{}"); }};
    };
    if (&ping_clock == &clock)
      run(with_static_manager([this](NetworkManager& manager) { manager.set_timing(manual_timing()); }));
    PingService::start(app, options);
  }

  // On the test's clock: the next ping's cycle, and its event.
  void next_cycle(std::size_t cycle) {
    clock.wait_for_sleepers(1);
    clock.advance(PingOptions{}.period);
    events.wait_for(cycle);
  }

  void TearDown() override {
    if (app) app->shutdown();
    BackendTest::TearDown();
  }

  std::shared_ptr<shell::App> app;
  PingEvents events;
  // What the event log keeps.
  tracing::testing::ScopedCapture capture{tracing::LevelFilter::info};
};

// An hour without the backend, at the application's pace: the failure lines of the first cycle,
// then nothing while every cycle repeats them; back online, each one's count; another failure,
// its lines whole.
TEST_F(Offline, AnHourOfflineWritesEachRepeatedFailureOnceAndItsCountWhenItEnds) {
  ASSERT_NO_FATAL_FAILURE(start_pinging(clock));
  events.wait_for(1);
  const auto first_cycle = lines(capture, "grpc::");
  constexpr std::size_t kHour = 720;  // cycles of 5 s
  for (std::size_t cycle = 2; cycle <= kHour; ++cycle) next_cycle(cycle);
  const auto hour = lines(capture, "grpc::");
  EXPECT_EQ(hour, first_cycle) << "the same failures, cycle after cycle, wrote more lines";
  const std::string refused = "Failed to connect to channel region=eu";
  const std::string none = "client is none, reinitializing manager... client=intserver_client";
  const std::string unavailable =
      R"(status: Unavailable, message: "no client available", details: [], metadata: MetadataMap { headers: {} })";
  std::multiset<std::string> distinct(first_cycle.begin(), first_cycle.end());
  EXPECT_EQ(
      distinct,
      (std::multiset<std::string>{
          "Failed to create unauthenticated client channel: " + refused,
          "Failed to create intserver client channel: " + refused, "Failed to create event client channel: " + refused,
          "Failed to create lockdown client channel: " + refused, none, "request failed err=" + unavailable,
          " error=" + unavailable, "Ping failed error=" + unavailable, "connectivity dropped, running diagnostics...",
          "Diagnostic ran: {} region=eu"}));

  // Back online: the first ping that reaches the backend ends every run with its count. The
  // manager was built with one rebuild, and each cycle rebuilt it twice.
  ASSERT_TRUE(backend->restart());
  next_cycle(kHour + 1);
  const auto back = lines(capture, "grpc::");
  const std::vector<std::string> counts(back.begin() + static_cast<long>(hour.size()), back.end());
  const std::string rebuilds = std::to_string(2 * kHour);
  std::multiset<std::string> counted(counts.begin(), counts.end());
  EXPECT_EQ(counted, (std::multiset<std::string>{
                         "Failed to create unauthenticated client channel: " + refused + " repeated=" + rebuilds,
                         "Failed to create intserver client channel: " + refused + " repeated=" + rebuilds,
                         "Failed to create event client channel: " + refused + " repeated=" + rebuilds,
                         "Failed to create lockdown client channel: " + refused + " repeated=" + rebuilds,
                         none + " repeated=" + std::to_string(kHour),
                         "request failed err=" + unavailable + " repeated=" + std::to_string(kHour - 1),
                         " error=" + unavailable + " repeated=" + std::to_string(kHour - 1),
                         "Ping failed error=" + unavailable + " repeated=" + std::to_string(kHour - 1)}));

  // Another failure: its lines whole, and nothing more of the runs that ended.
  backend->script(kPingPath, {Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  next_cycle(kHour + 2);
  const auto after = lines(capture, "grpc::");
  const std::string denied =
      R"(status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })";
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(back.size()), after.end()),
            (std::vector<std::string>{" error=" + denied, "Ping failed error=" + denied,
                                      "connectivity dropped, running diagnostics...", "Diagnostic ran: {} region=eu"}));
}

// The application ends while the backend is still out of reach: the counts of the failures that
// went on repeating reach the log at the end, the ping's as its task goes with the application,
// the process-wide manager's when the end asks for them.
TEST_F(Offline, TheEndWritesTheCountsOfTheFailuresStillRepeating) {
  ASSERT_NO_FATAL_FAILURE(start_pinging(clock));
  constexpr std::size_t kCycles = 3;
  events.wait_for(1);
  for (std::size_t cycle = 2; cycle <= kCycles; ++cycle) next_cycle(cycle);
  const auto offline = lines(capture, "grpc::");

  app->shutdown();
  run(static_manager())->end_failure_runs();
  const auto end = lines(capture, "grpc::");
  const std::string refused = "Failed to connect to channel region=eu";
  const std::string unavailable =
      R"(status: Unavailable, message: "no client available", details: [], metadata: MetadataMap { headers: {} })";
  // The manager was built with one rebuild, and each cycle rebuilt it twice.
  const std::string rebuilds = std::to_string(2 * kCycles);
  const std::string repeats = std::to_string(kCycles - 1);
  EXPECT_EQ(std::multiset<std::string>(end.begin() + static_cast<long>(offline.size()), end.end()),
            (std::multiset<std::string>{
                "Ping failed error=" + unavailable + " repeated=" + repeats,
                "Failed to create unauthenticated client channel: " + refused + " repeated=" + rebuilds,
                "Failed to create intserver client channel: " + refused + " repeated=" + rebuilds,
                "Failed to create event client channel: " + refused + " repeated=" + rebuilds,
                "Failed to create lockdown client channel: " + refused + " repeated=" + rebuilds,
                "client is none, reinitializing manager... client=intserver_client repeated=" + repeats,
                "request failed err=" + unavailable + " repeated=" + repeats,
                " error=" + unavailable + " repeated=" + repeats}));
}

// The threads this process has started since the watch began, the watch's own aside, each
// "id name" once: the watch lists the process's threads every millisecond.
class ThreadStarts {
 public:
  ThreadStarts() : known_(current()) {
    watch_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      known_.emplace(static_cast<long>(gettid()), "the watch");
      while (!stop_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_; }))
        for (const auto& [id, name] : current())
          if (known_.emplace(id, name).second) started_.push_back(std::to_string(id) + " " + name);
    });
  }
  ~ThreadStarts() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    watch_.join();
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  static std::map<long, std::string> current() {
    std::map<long, std::string> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      threads.emplace(std::stol(task.path().filename().string()), name);
    }
    return threads;
  }

  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::map<long, std::string> known_;
  std::vector<std::string> started_;
  std::thread watch_;
};

// At rest without the backend the application pings every 5 s and rebuilds its clients after each
// failure, in real time: over 35 s of that, past its first cycles, no thread is started. gRPC's
// engine is kept, not made anew with each rebuild's first channel, and the rebuild's failing
// connection attempts end one at a time.
TEST_F(Offline, AtRestTheApplicationStartsNoThread) {
  ASSERT_NO_FATAL_FAILURE(start_pinging(runtime::default_clock()));
  events.wait_for(2);
  constexpr std::size_t kCycles = 7;  // 35 s
  std::vector<std::string> started;
  {
    ThreadStarts watch;
    for (std::size_t cycle = 3; cycle <= 2 + kCycles; ++cycle) events.wait_for(cycle);
    started = watch.started();
  }
  std::cout << "threads started over 35 s at rest: " << started.size() << "\n";
  // A default event engine of each rebuild's own started about ten threads a cycle (76 over these
  // 35 s), and the rebuild's connection attempts failing all at once grew gRPC's executor by a
  // thread or two a cycle (5 to 16 over these 35 s).
  EXPECT_EQ(started, std::vector<std::string>()) << "threads started at rest, by id and name";
}

}  // namespace
}  // namespace vk::grpc_client::testing
