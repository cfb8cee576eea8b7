// The notification endpoint dying while the lockdown is in force: the stops can no longer be
// reported, which the commands say, yet every measure is lifted and the window unlocked; once
// the endpoint is served again, a stop delivers the lost reports without lifting anything twice,
// and the lockdown ends with one lockdown_stopped.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "lockdown-lite-plugin/commands.h"
#include "lockdown-lite-plugin/plugin.h"
#include "lockdown-lite-plugin/state.h"
#include "lockdown-macos/display_configuration.h"
#include "macos-standin/displays.h"
#include "runtime/time.h"

namespace vk::lockdown_lite_plugin {
namespace {

using shell::Json;

// Whether a connection to the endpoint's socket is refused (or its socket is gone).
bool refuses_connections(std::string_view endpoint) {
  const std::string path = lockdown_ipc::socket_path(endpoint);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

class EndpointDeath : public testing::Fixture {
 protected:
  void start() {
    build({init(
        {.handlers = testing::handlers_without_process_scan(), .recovery_log_work_factor = 1, .clock = &clock_})});
    events_.listen(*app_, {kLockdownStartedEvent, kLockdownStoppedEvent});
    serve_notifications();
    ASSERT_TRUE(testing::wait_for_socket(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
  }

  // Ends the notification endpoint as a crash of its server would: it takes no connection any
  // more, and the connections open to it close.
  void kill_notifications() {
    notify_server_->stop_flag()->store(true);
    lockdown_ipc::AsyncClientManager::reset();
    // The reports to the dead endpoint are given up at their first attempt: this test is of the
    // lockdown's release, not of the reports' retry.
    runtime::BackoffSettings once = lockdown_ipc::kReportRetry;
    once.max_elapsed_time = std::chrono::seconds(0);
    lockdown_ipc::AsyncClientManager::configure_report_retry(once, lockdown_ipc::kReportLimit,
                                                             runtime::default_clock());
    ASSERT_TRUE(testing::wait_until([] { return refuses_connections(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT); },
                                    "the notification endpoint to refuse connections"));
    // Its socket stays behind: gone, so that serving the endpoint again waits for the new one.
    std::filesystem::remove(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
  }

  bool window_locked() { return *backend_->headless_window("main")->flag(shell::WindowFlag::AlwaysOnTop); }
};

TEST_F(EndpointDeath, TheLockdownIsLiftedAndEndsOnceTheEndpointIsBack) {
  start();
  ASSERT_EQ(call("run_all", {{"orgId", 1}, {"studentId", 2}, {"lockdown", true}, {"clipboard", false}}), "ok: null");
  ASSERT_TRUE(wait_for([&] { return events_.count(kLockdownStartedEvent) == 1; }, "lockdown_started"));
  auto& displays = macos_standin::simulated_displays();
  ASSERT_EQ(displays.presentation_options(), lockdown_macos::kCapturedPresentationOptions);
  kill_notifications();

  const Json lift{{"lockdown", true}, {"clipboard", false}};
  const std::string stopped = call("stop_all", lift);
  EXPECT_TRUE(stopped.starts_with("error: failed to stop operation")) << stopped;
  EXPECT_FALSE(window_locked());
  EXPECT_TRUE(wait_for([&] { return displays.presentation_options() == 0; }, "the displays released"));
  EXPECT_TRUE(app_->state<LockdownLiteState>()->clipboard_blocker->value.callback_ids().empty());
  EXPECT_EQ(events_.count(kLockdownStoppedEvent), 0u) << "nobody could tell that the operations stopped";
  // Every measure is lifted: a roll-back finds nothing left in force.
  EXPECT_EQ(call("rollback"), "ok: null");

  // Once the endpoint is back, the stop delivers its lost reports: the lockdown ends, once. The
  // event follows the last report, which need not come before the command's answer (the assessment
  // measure's stop is reported by its session, on a task of its own).
  serve_notifications();
  EXPECT_EQ(call("stop_all", lift), "ok: null");
  EXPECT_TRUE(wait_for([&] { return events_.count(kLockdownStoppedEvent) >= 1; }, "lockdown_stopped"))
      << notify_->debug();
  EXPECT_EQ(events_.count(kLockdownStoppedEvent), 1u);
  EXPECT_FALSE(app_->state<LockdownLiteState>()->operations->value);
  // A new lockdown is reported in full again.
  ASSERT_EQ(call("run_all", {{"orgId", 1}, {"studentId", 2}, {"lockdown", true}, {"clipboard", true}}), "ok: null");
  EXPECT_TRUE(wait_for([&] { return events_.count(kLockdownStartedEvent) == 2; }, "the second lockdown_started"));
  EXPECT_EQ(call("stop_all", {{"lockdown", true}, {"clipboard", true}}), "ok: null");
  EXPECT_TRUE(wait_for([&] { return events_.count(kLockdownStoppedEvent) >= 2; }, "the second lockdown_stopped"))
      << notify_->debug();
  EXPECT_EQ(events_.count(kLockdownStoppedEvent), 2u) << "a lockdown ended more than once";
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
