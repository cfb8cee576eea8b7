// Another program of the student's serving one of the lockdown's endpoint paths in the
// application's place (the application's socket moved aside, its server listening on), as any
// program of the student's can: the application's own connections refuse another process and log
// it, its reports that cannot be delivered reach its own notification handler all the same, and
// the page gets the real outcome or a lockdown error; nothing stays in force.

#include <filesystem>
#include <optional>
#include <string>

#include "fixture.h"
#include "lockdown-lite-plugin/commands.h"
#include "lockdown-lite-plugin/plugin.h"
#include "lockdown-lite-plugin/state.h"
#include "lockdown-macos/display_configuration.h"
#include "macos-standin/displays.h"
#include "macos-standin/notifications.h"
#include "outside_peer.h"
#include "tracing/testing.h"

namespace vk::lockdown_lite_plugin {
namespace {

using shell::Json;

const Json kStart{{"orgId", 1}, {"studentId", 2}, {"lockdown", true}, {"clipboard", false}};
const Json kStop{{"lockdown", true}, {"clipboard", false}};

class Impostor : public testing::Fixture {
 protected:
  void start() {
    build({init(
        {.handlers = testing::handlers_without_process_scan(), .recovery_log_work_factor = 1, .clock = &clock_})});
    events_.listen(*app_, {kLockdownStartedEvent, kLockdownStoppedEvent, kCriticalLockdownErrorEvent});
    serve_notifications();
    ASSERT_TRUE(testing::wait_for_socket(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
  }

  // Moves the endpoint's socket aside, its server listening on, and serves the path from another
  // process.
  void take_over(std::string_view endpoint) {
    const std::string path = lockdown_ipc::socket_path(endpoint);
    std::filesystem::rename(path, path + ".aside");
    taken_ = path;
    outside_.emplace(path, home_ / "received");
  }
  // The other process ends, and the application's server, which takes back a path that no longer
  // leads to it, serves the path again.
  void give_back() {
    outside_.reset();
    ASSERT_TRUE(wait_for([&] { return lockdown_ipc::server_at(taken_) == ::getpid(); }, "the path served again"));
  }

  bool in_force() { return macos_standin::simulated_displays().presentation_options() != 0; }
  bool stored() { return app_->state<LockdownLiteState>()->operations->value.has_value(); }

  // Whether the refusal of the other process's server was logged, naming its process.
  bool refusal_logged() {
    const std::string pid = std::to_string(outside_->pid());
    return std::ranges::any_of(capture_.events(), [&](const tracing::testing::CapturedEvent& event) {
      if (event.message != "Refused the server at an endpoint: it is another process") return false;
      return std::ranges::any_of(event.fields,
                                 [&](const auto& field) { return field.name == "server_pid" && field.value == pid; });
    });
  }
  std::string received() { return test_files::read_file(home_ / "received"); }

  std::string taken_;
  std::optional<lockdown_ipc::OutsideServer> outside_;
  tracing::testing::ScopedCapture capture_{tracing::LevelFilter::info};
};

// Before the page's start or its stop, either endpoint's path leads to another process: the
// command fails and says so, nothing of the lockdown changes, and once the path leads to the
// application again the same command does its work.
TEST_F(Impostor, ACommandRefusesAnotherProcessAtEitherPath) {
  struct Row {
    std::string_view endpoint;
    bool before_stop;  // else before the start
  };
  const Row rows[] = {{lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, false},
                      {lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, false},
                      {lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, true}};
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.endpoint) + (row.before_stop ? " before the stop" : " before the start"));
    events_.clear();
    if (row.before_stop) {
      ASSERT_EQ(call("run_all", kStart), "ok: null");
      ASSERT_TRUE(wait_for([&] { return events_.count(kLockdownStartedEvent) == 1; }, "lockdown_started"));
    }
    take_over(row.endpoint);
    const std::string answer = call(row.before_stop ? "stop_all" : "run_all", row.before_stop ? kStop : kStart);
    // A server that took its path back before the command connected lets the command do its work;
    // no answer of the other process is ever the outcome.
    const bool refused = answer != "ok: null";
    if (refused) {
      EXPECT_TRUE(answer.starts_with("error: ") && answer.find("is another process") != std::string::npos) << answer;
      EXPECT_TRUE(refusal_logged());
      EXPECT_EQ(in_force(), row.before_stop) << "the lockdown changed";
      EXPECT_EQ(stored(), row.before_stop) << "the operations stored changed";
    }
    EXPECT_EQ(received(), "") << "the other process was sent a request";
    give_back();

    if (refused && !row.before_stop) ASSERT_EQ(call("run_all", kStart), "ok: null");
    if (!row.before_stop) {
      ASSERT_TRUE(wait_for([&] { return events_.count(kLockdownStartedEvent) == 1; }, "lockdown_started"));
      EXPECT_TRUE(in_force());
    }
    if (refused || !row.before_stop) EXPECT_EQ(call("stop_all", kStop), "ok: null");
    EXPECT_TRUE(wait_for([&] { return events_.count(kLockdownStoppedEvent) == 1; }, "lockdown_stopped"));
    EXPECT_FALSE(in_force());
    EXPECT_EQ(events_.count(kCriticalLockdownErrorEvent), 0u);
  }
}

// During the exam the cached connection to the notification endpoint has ended (as the server's
// idle limit ends it) and another process serves the path: the screen is then locked, and the
// page gets the lockdown error all the same.
TEST_F(Impostor, AFailureReportReachesThePageWhileAnotherProcessServesTheNotificationPath) {
  start();
  ASSERT_EQ(call("run_all", kStart), "ok: null");
  ASSERT_TRUE(wait_for([&] { return events_.count(kLockdownStartedEvent) == 1; }, "lockdown_started"));
  lockdown_ipc::AsyncClientManager::forget_clients();
  take_over(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);

  macos_standin::distributed_notification_center().lock_screen();
  ASSERT_TRUE(wait_for([&] { return events_.count(kCriticalLockdownErrorEvent) == 1; }, "critical_lockdown_error"));
  EXPECT_NE(events_.all().back().second.find("screen was locked"), std::string::npos) << events_.all().back().second;
  // Unless the notification server took its path back first.
  EXPECT_TRUE(refusal_logged() || lockdown_ipc::server_at(taken_) == ::getpid());
  EXPECT_EQ(received(), "") << "the other process was sent a report";

  // With the path back, the stop lifts every measure and the lockdown ends.
  give_back();
  EXPECT_EQ(call("stop_all", kStop), "ok: null");
  EXPECT_TRUE(wait_for([&] { return events_.count(kLockdownStoppedEvent) == 1; }, "lockdown_stopped"));
  EXPECT_FALSE(in_force());
}

// Processes of the student's flood both endpoints with connections during a start and during the
// exam: the start gets its outcome and the screen lock its lockdown error, each delivered or
// handed over in this process, and the stop lifts every measure.
TEST_F(Impostor, AFloodOfConnectionsDuringAStartAndAnExamLosesNoOutcome) {
  start();
  {
    lockdown_ipc::ConnectionFlood lite(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT), 4);
    lockdown_ipc::ConnectionFlood notify(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT), 4);
    const std::string answer = call("run_all", kStart);
    if (answer == "ok: null") {
      ASSERT_TRUE(wait_for(
          [&] { return events_.count(kLockdownStartedEvent) + events_.count(kCriticalLockdownErrorEvent) == 1; },
          "the start's outcome"));
    } else {
      EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    }
    if (events_.count(kLockdownStartedEvent) == 1) {
      macos_standin::distributed_notification_center().lock_screen();
      ASSERT_TRUE(wait_for([&] { return events_.count(kCriticalLockdownErrorEvent) == 1; }, "critical_lockdown_error"));
    }
  }
  (void)call("stop_all", kStop);
  EXPECT_TRUE(wait_for([&] { return !in_force(); }, "every measure lifted"));
  EXPECT_EQ(call("rollback"), "ok: null");
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
