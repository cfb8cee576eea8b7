// The macOS measures that watch the system during the operation: the screen-lock monitor, the
// assessment session, the display configuration and the process monitor, with their reports to a
// real notification endpoint. The tests drive the stand-in's notification centre, assessment
// session and application registry, play the bridge's display watcher on the
// display-configuration channel, and let the process monitor stop real child processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-core/handler_factory.h"
#include "lockdown-core/operation_builder.h"
#include "lockdown-macos/assessment_configuration.h"
#include "lockdown-macos/code_signature.h"
#include "lockdown-macos/display_configuration.h"
#include "lockdown-macos/process_monitor.h"
#include "lockdown-macos/screen_lock_monitor.h"
#include "lockdown-shared/display_configuration_channel.h"
#include "macos-standin/assessment.h"
#include "macos-standin/displays.h"
#include "macos-standin/event_tap.h"
#include "macos-standin/tools.h"
#include "macos-standin/notifications.h"
#include "macos-standin/platform.h"
#include "macos-standin/system.h"
#include "macos-standin/workspace.h"
#include "runtime/process.h"
#include "runtime/time.h"

namespace vk::lockdown_core {
namespace {

using namespace std::chrono_literals;
using lockdown_ipc::IpcReply;
using lockdown_macos::AssessmentConfiguration;
using testing::started;
using testing::stopped;
using tracing::testing::ScopedCapture;

namespace display_channel = lockdown_shared::display_configuration_channel;

// Generous: only a broken measure waits this long.
constexpr auto kDeadline = 30s;

std::string failed(std::int64_t id, std::string_view text) {
  return "Notify(ExecutionResult { operation_id: " + std::to_string(id) + ", status: Error(" + tracing::quoted(text) +
         ") })";
}

class MacosWatchersTest : public testing::IpcPeers {
 protected:
  MacosWatchersTest() { serve_notifications(); }
  ~MacosWatchersTest() override {
    handlers_.clear();
    runtime_.shutdown();
    macos_standin::reset();
    AssessmentConfiguration::unset_operation_id();
    display_channel::set_capture_clock(runtime::default_clock());
  }

  OperationHandler& handler(const std::string& name) {
    for (const auto& [id, definition] : definitions_) {
      if (definition.name() == name) return *handlers_.emplace_back(builtin_handlers().at(name)(definition));
    }
    throw std::runtime_error("no definition " + name);
  }
  ApplicableOperation operation(const std::string& name, std::int64_t id) {
    for (const auto& [key, definition] : definitions_) {
      if (definition.name() == name) return OperationBuilder(definition).id(id).build().value();
    }
    throw std::runtime_error("no definition " + name);
  }

  // A call of the handler, within the wait limit.
  Outcome run(OperationHandler& handler, const ApplicableOperation& operation) {
    return await(handler.run(operation), "the run").value_or(std::unexpected(CoreError::internal_error("no outcome")));
  }
  Outcome stop(OperationHandler& handler, const ApplicableOperation& operation) {
    return await(handler.stop(operation), "the stop")
        .value_or(std::unexpected(CoreError::internal_error("no outcome")));
  }

  // The next notification, or a failure naming what was awaited.
  std::string next(std::string_view awaited) {
    auto received = runtime_.block_on(runtime::timeout(kDeadline, notify_->next()));
    if (!received) {
      ADD_FAILURE() << "no notification within the deadline; awaited " << awaited;
      return "none";
    }
    return *received;
  }

  OperationDefinitions definitions_ = get_hardcoded_operation_definitions();
  std::vector<std::unique_ptr<OperationHandler>> handlers_;
  // What a test puts the display measure's wait on; it goes after the runtime has stopped.
  runtime::ManualClock capture_clock_;
};

// ---- hotkeys ----------------------------------------------------------------------------------

bool swallowed(std::int64_t keycode, std::uint64_t flags) {
  const macos_standin::KeyEvent event{macos_standin::kCGEventKeyDown, keycode, flags};
  return macos_standin::simulated_events().post(event).type == macos_standin::kCGEventNull;
}

TEST_F(MacosWatchersTest, TheDefaultHotkeysAreSwallowedWhileTheOperationRuns) {
  macos_standin::ToolDriver tools(dir_ / "tools");
  tools.answer("defaults", {0, "{ DisplayResolutionEnabled = 1; }\n", ""}, "read");
  tools.answer("defaults", {0, "", ""}, "delete");
  auto& blocker = handler("MacosHotkeyBlocker");
  const auto op = hardcoded_default_operations().value().at(1001);
  const auto outcome = run(blocker, op);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(next("Started"), started(op.id()));
  EXPECT_EQ(tools.calls(), (std::vector<macos_standin::ToolCall>{{"defaults", {"read", "-g", "com.apple.CoreGraphics"}},
                                                                 {"defaults", {"delete", "com.apple.CoreGraphics"}}}));
  constexpr std::uint64_t kCmd = 0x100000, kOpt = 0x80000, kShift = 0x20000;
  EXPECT_TRUE(swallowed(12, kCmd));                  // cmd+q
  EXPECT_TRUE(swallowed(13, kCmd));                  // cmd+w
  EXPECT_TRUE(swallowed(48, kCmd));                  // cmd+tab
  EXPECT_TRUE(swallowed(53, kCmd | kOpt));           // cmd+opt+esc
  EXPECT_TRUE(swallowed(12, kCmd | kShift | kOpt));  // cmd+shift+opt+q
  EXPECT_FALSE(swallowed(12, 0));                    // q
  EXPECT_FALSE(swallowed(8, kCmd));                  // cmd+c
  EXPECT_FALSE(swallowed(53, kOpt));                 // opt+esc
  ASSERT_TRUE(stop(blocker, op));
  EXPECT_EQ(next("Stopped"), stopped(op.id()));
}

TEST_F(MacosWatchersTest, AnUnreadableCoreGraphicsKeyIsNotReset) {
  macos_standin::ToolDriver tools(dir_ / "tools");  // the stand-in has no such domain: the read fails
  auto& blocker = handler("MacosHotkeyBlocker");
  const auto op = hardcoded_default_operations().value().at(1001);
  ASSERT_TRUE(run(blocker, op));
  EXPECT_EQ(next("Started"), started(op.id()));
  EXPECT_EQ(tools.calls(),
            (std::vector<macos_standin::ToolCall>{{"defaults", {"read", "-g", "com.apple.CoreGraphics"}}}));
}

TEST_F(MacosWatchersTest, AFailedResetOfTheCoreGraphicsPreferencesInstallsNoTap) {
  macos_standin::ToolDriver tools(dir_ / "tools");
  tools.answer("defaults", {0, "1\n", ""}, "read");
  tools.answer("defaults", {1, "", "denied\n"}, "delete");
  auto& blocker = handler("MacosHotkeyBlocker");
  const auto outcome = run(blocker, hardcoded_default_operations().value().at(1001));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("Windows error: failed to reset CoreGraphics: "))
      << outcome.error().message();
  EXPECT_EQ(macos_standin::simulated_events().active_taps(), 0u);
  EXPECT_TRUE(notify_->take().empty());
}

// ---- screen lock ------------------------------------------------------------------------------

TEST_F(MacosWatchersTest, TheFirstScreenLockOfARunFailsItOnce) {
  auto& monitor = handler("ScreenLockMonitor");
  const auto op = operation("ScreenLockMonitor", 31);
  ScopedCapture capture;
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started"), started(31));

  auto& centre = macos_standin::distributed_notification_center();
  centre.lock_screen();
  EXPECT_EQ(next("the lock"), failed(31, "screen was locked"));
  // The listener ends after its report: later locks find the channel closed and are only logged.
  // Three, since up to two may still be queued while the listener finishes.
  for (int i = 0; i < 3; ++i) centre.lock_screen();
  EXPECT_TRUE(runtime_.block_on(runtime::timeout(kDeadline,
                                                 [&]() -> asio::awaitable<void> {
                                                   while (!testing::logged(capture, "notifier failed"))
                                                     co_await runtime::sleep(1ms);
                                                 }())))
      << "awaited the log of an undeliverable later lock";

  ASSERT_TRUE(stop(monitor, op));
  EXPECT_EQ(next("Stopped"), stopped(31));
  EXPECT_EQ(centre.observers(), 0u) << "the observer goes with the operation";
  centre.lock_screen();

  // A new run reports its own first lock, and nothing came in between.
  const auto again = operation("ScreenLockMonitor", 32);
  ASSERT_TRUE(run(monitor, again));
  EXPECT_EQ(next("Started of the second run"), started(32));
  centre.lock_screen();
  EXPECT_EQ(next("the second run's lock"), failed(32, "screen was locked"));
  ASSERT_TRUE(stop(monitor, again));
  EXPECT_EQ(next("Stopped"), stopped(32));
}

TEST_F(MacosWatchersTest, StopsWithoutARunOrTwiceStillReport) {
  auto& monitor = handler("ScreenLockMonitor");
  const auto op = operation("ScreenLockMonitor", 33);
  ASSERT_TRUE(stop(monitor, op));
  ASSERT_TRUE(stop(monitor, op));
  EXPECT_EQ(next("first Stopped"), stopped(33));
  EXPECT_EQ(next("second Stopped"), stopped(33));
}

TEST_F(MacosWatchersTest, AStopRightAfterTheStartEndsTheMonitor) {
  // The stop may come before the monitor thread has started its run loop.
  lockdown_macos::ScreenLockMonitor monitor;
  for (int i = 0; i < 50; ++i) {
    auto [sender, receiver] = runtime::channel<lockdown_macos::ScreenLocked>(2);
    ASSERT_TRUE(runtime_.block_on(
        [&]() -> asio::awaitable<std::expected<void, std::string>> { co_return monitor.start(std::move(sender)); }()));
    monitor.stop();
    // Every sending end goes once the thread has ended, which a live run loop would prevent.
    const auto ended = runtime_.block_on(runtime::timeout(kDeadline, receiver.recv()));
    ASSERT_TRUE(ended) << "awaited the end of the monitor thread " << i;
    EXPECT_EQ(*ended, std::nullopt);
  }
  EXPECT_EQ(macos_standin::distributed_notification_center().observers(), 0u);
}

// ---- assessment -------------------------------------------------------------------------------

TEST_F(MacosWatchersTest, TheSessionsEventsAreReported) {
  auto& assessment = handler("Assessment");
  // An end before any run has no operation to report for.
  ASSERT_TRUE(stop(assessment, operation("Assessment", 40)));

  const auto op = operation("Assessment", 41);
  ASSERT_TRUE(run(assessment, op));
  EXPECT_EQ(next("the begin"), started(41));
  ASSERT_TRUE(stop(assessment, op));
  EXPECT_EQ(next("the end"), stopped(41));
  EXPECT_EQ(AssessmentConfiguration::operation_id(), std::nullopt);

  const auto failing = operation("Assessment", 42);
  macos_standin::latest_assessment_session()->fail_next_begin({"D", -1, "X"});
  ASSERT_TRUE(run(assessment, failing));
  EXPECT_EQ(next("the failure"),
            failed(42, "ASSESSMENT_SESSION_FAILED_TO_BEGIN_WITH_ERROR: Domain: D, Code: -1, Localized Description: X"));

  const auto interrupted = operation("Assessment", 43);
  ASSERT_TRUE(run(assessment, interrupted));
  EXPECT_EQ(next("the begin"), started(43));
  ScopedCapture capture;
  macos_standin::latest_assessment_session()->update();
  EXPECT_TRUE(testing::logged(capture, "ASSESSMENT_SESSION_DID_UPDATE"));
  macos_standin::latest_assessment_session()->interrupt({"AEAssessmentErrorDomain", 2, "Interrupted"});
  EXPECT_EQ(next("the interruption"),
            failed(43,
                   "ASSESSMENT_SESSION_WAS_INTERRUPTED_WITH_ERROR: Domain: AEAssessmentErrorDomain, Code: 2, "
                   "Localized Description: Interrupted"));
  EXPECT_EQ(AssessmentConfiguration::operation_id(), std::nullopt);
  ASSERT_TRUE(stop(assessment, interrupted));

  // Nothing was reported for the end before the first run or the stop after the interruption.
  const auto last = operation("Assessment", 44);
  ASSERT_TRUE(run(assessment, last));
  EXPECT_EQ(next("the last begin"), started(44));
}

TEST_F(MacosWatchersTest, AnUnreachableEndpointIsLoggedAndTheListenerGoesOn) {
  auto& assessment = handler("Assessment");
  const auto op = operation("Assessment", 45);
  ScopedCapture capture;
  lockdown_ipc::set_socket_directory(dir_ / "elsewhere");
  lockdown_ipc::AsyncClientManager::reset();
  ASSERT_TRUE(run(assessment, op));
  ASSERT_TRUE(runtime_.block_on(runtime::timeout(kDeadline,
                                                 [&]() -> asio::awaitable<void> {
                                                   while (!testing::logged(capture, "failed to send notifier message"))
                                                     co_await runtime::sleep(1ms);
                                                 }())))
      << "awaited the log of the undeliverable begin";
  lockdown_ipc::set_socket_directory(dir_ / "run");
  ASSERT_TRUE(stop(assessment, op));
  EXPECT_EQ(next("the end"), stopped(45));
}

// ---- display configuration --------------------------------------------------------------------

TEST_F(MacosWatchersTest, WithoutAWatcherTheDisplaysCannotBeCaptured) {
  auto& displays = handler("DisplayConfiguration");
  const auto outcome = run(displays, operation("DisplayConfiguration", 51));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Internal error: channel closed");
  EXPECT_EQ(display_channel::operation_id(), 51) << "stored all the same";
  const auto stopped_outcome = stop(displays, operation("DisplayConfiguration", 51));
  ASSERT_FALSE(stopped_outcome);
  EXPECT_EQ(stopped_outcome.error().message(), "Internal error: channel closed");
  EXPECT_TRUE(notify_->take().empty());
}

TEST_F(MacosWatchersTest, StartedOnlyOnceTheWatcherCapturedTheDisplays) {
  auto& displays = handler("DisplayConfiguration");
  struct Case {
    display_channel::CaptureOutcome answer;
    std::string error;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {std::unexpected(std::string("no main screen")), "Operation failed: no main screen"},
  };
  std::int64_t id = 52;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto watcher = display_channel::get_receiver();
    const auto op = operation("DisplayConfiguration", id);
    auto running = runtime_.spawn(displays.run(op));
    auto request = runtime_.block_on(runtime::timeout(kDeadline, watcher.recv()));
    ASSERT_TRUE(request && *request) << "awaited Capture";
    ASSERT_EQ((*request)->kind, display_channel::Message::Kind::Capture);
    EXPECT_EQ(display_channel::operation_id(), id);
    EXPECT_TRUE(notify_->take().empty()) << "nothing is reported before the capture";
    EXPECT_TRUE((*request)->reply->answer(c.answer));
    EXPECT_FALSE((*request)->reply->answer({})) << "only the first answer counts";
    const auto outcome = runtime_.block_on(running.join());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome && *outcome);
      EXPECT_EQ(next("Started"), started(id));
      ASSERT_TRUE(stop(displays, op));
      EXPECT_EQ(next("Stopped"), stopped(id));
      const auto release = watcher.try_recv();
      ASSERT_TRUE(release);
      EXPECT_EQ(release->kind, display_channel::Message::Kind::Release);
    } else {
      ASSERT_TRUE(outcome);
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().message(), c.error);
      EXPECT_TRUE(notify_->take().empty());
    }
    ++id;
  }
}

// A watcher that never answers: the run gives up at its limit, 30 s, so that it does not keep the
// handler (and with it the operation's stop) waiting.
TEST_F(MacosWatchersTest, ACaptureNeverAnsweredFailsTheRunAtItsLimit) {
  auto& clock = capture_clock_;
  display_channel::set_capture_clock(clock);
  auto& displays = handler("DisplayConfiguration");
  auto watcher = display_channel::get_receiver();
  const auto op = operation("DisplayConfiguration", 56);
  auto running = runtime_.spawn(displays.run(op));
  clock.wait_for_sleepers(1);
  clock.advance(30s - 1ms);
  EXPECT_EQ(clock.sleepers(), 1u) << "the run gave up early";
  EXPECT_FALSE(running.is_finished());
  clock.advance(1ms);
  const auto outcome = runtime_.block_on(runtime::timeout(kDeadline, running.join()));
  ASSERT_TRUE(outcome) << "the run still waits for the answer";
  ASSERT_TRUE(*outcome);
  ASSERT_FALSE(**outcome);
  EXPECT_EQ((*outcome)->error().message(), "Operation failed: display capture was not answered within 30 s");
  EXPECT_TRUE(notify_->take().empty());
  ASSERT_TRUE(stop(displays, op));
  EXPECT_EQ(next("Stopped"), stopped(56));
}

TEST_F(MacosWatchersTest, AMirroredDisplayIsCapturedAndThenAbortsTheOperation) {
  // The watcher, as the bridge runs it: capture on Capture and answer, pass Abort on as a failure.
  auto& displays = handler("DisplayConfiguration");
  macos_standin::simulated_displays().add_display({2, "DELL U2720Q"});
  macos_standin::simulated_displays().mirror(2);
  auto watcher = display_channel::get_receiver();
  const auto op = operation("DisplayConfiguration", 55);
  auto running = runtime_.spawn(displays.run(op));
  auto request = runtime_.block_on(runtime::timeout(kDeadline, watcher.recv()));
  ASSERT_TRUE(request && *request) << "awaited Capture";
  (*request)->reply->answer(lockdown_macos::Display::capture());
  const auto outcome = runtime_.block_on(running.join());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(next("Started"), started(55));
  EXPECT_EQ(macos_standin::simulated_displays().captured(), (std::set<macos_standin::DisplayId>{2}));
  const auto abort = watcher.try_recv();
  ASSERT_TRUE(abort);
  EXPECT_EQ(tracing::debug_string(*abort), R"(Abort("display in mirror set found"))");
  EXPECT_EQ(display_channel::operation_id(), 55) << "the operation the watcher fails";
}

// ---- process monitor ---------------------------------------------------------------------------

class ProcessMonitorHandlerTest : public MacosWatchersTest {
 protected:
  // Scaled-down periods; a scan period of an hour leaves only the launch path. Every program
  // counts as unsigned, as the real check finds on this machine, without a first scan that reads
  // every executable of the machine in each test.
  explicit ProcessMonitorHandlerTest(std::chrono::steady_clock::duration scan = 50ms) {
    const lockdown_macos::SignatureVerifier unsigned_programs = [](const std::filesystem::path&, std::stop_token) {
      return lockdown_macos::SignatureCheck(std::unexpected(lockdown_shared::ProcessValidationError::NotSigned));
    };
    lockdown_macos::set_process_monitor_options(
        {.verify = unsigned_programs, .tick = 10ms, .scan = scan, .kill_pause = 20ms});
  }
  ~ProcessMonitorHandlerTest() override {
    for (auto& child : children_) {
      (void)child.kill();
      (void)runtime_.block_on(child.wait());
    }
    lockdown_macos::set_process_monitor_options({});
  }

  // A real child, once it runs `name`.
  runtime::Child& spawn(std::vector<std::string> argv, std::string name) {
    auto child = runtime::Child::spawn(runtime_.executor(), runtime::Command{std::move(argv)});
    EXPECT_TRUE(child) << child.error().to_string();
    auto& spawned = children_.emplace_back(std::move(*child));
    EXPECT_TRUE(testing::wait_until(
        [&] {
          const auto process = macos_standin::read_process(spawned.id());
          return process && process->name == name;
        },
        "the child to run " + name));
    return spawned;
  }
  // The signal that ended the child.
  std::optional<int> ending_signal(runtime::Child& child) {
    auto status = runtime_.block_on(runtime::timeout(kDeadline, child.wait()));
    if (!status || !*status) {
      ADD_FAILURE() << "the child did not end within the deadline";
      return std::nullopt;
    }
    children_.remove_if([&](const auto& c) { return &c == &child; });
    return (*status)->signal;
  }
  static ::testing::AssertionResult observers(std::size_t count) {
    return testing::wait_until([&] { return macos_standin::simulated_workspace().observers() == count; },
                               std::to_string(count) + " launch observer(s)");
  }

  std::list<runtime::Child> children_;
};

class ProcessMonitorLaunchTest : public ProcessMonitorHandlerTest {
 protected:
  ProcessMonitorLaunchTest() : ProcessMonitorHandlerTest(1h) {}
};

TEST_F(ProcessMonitorHandlerTest, OneThreadTakesEveryCommandAndEachIsReported) {
  auto& monitor = handler("MacosProcessMonitor");
  const auto op = operation("MacosProcessMonitor", 61);
  ASSERT_TRUE(stop(monitor, op));
  EXPECT_TRUE(notify_->take().empty()) << "a stop before any run reports nothing";

  ScopedCapture capture;
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started"), started(61));
  ASSERT_TRUE(observers(1));
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started again"), started(61));
  EXPECT_TRUE(testing::wait_for_events(capture, "process monitor already started"));
  ASSERT_TRUE(stop(monitor, op));
  EXPECT_EQ(next("Stopped"), stopped(61));
  ASSERT_TRUE(observers(0));
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started after the stop"), started(61));
  EXPECT_TRUE(observers(1));
}

TEST_F(ProcessMonitorHandlerTest, AScanStopsARegisteredApplicationThatIgnoresSigterm) {
  auto& child = spawn({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"}, "sleep");
  macos_standin::simulated_workspace().launch({child.id(), "Sleeper", "com.example.sleeper"});
  auto& bystander = spawn({"sleep", "1000"}, "sleep");
  auto& monitor = handler("MacosProcessMonitor");
  ASSERT_TRUE(run(monitor, operation("MacosProcessMonitor", 62)));
  EXPECT_EQ(next("Started"), started(62));
  EXPECT_EQ(ending_signal(child), SIGKILL);
  const auto process = macos_standin::read_process(bystander.id());
  EXPECT_TRUE(process && process->status != macos_standin::ProcessStatus::Zombie) << "not an application: left alone";
}

// A stop ends a scan that is still checking an executable's signature (which may take long for a
// large program): the monitor stops without waiting for the scan, and the scan signals nothing.
TEST_F(ProcessMonitorHandlerTest, AStopCancelsTheScanInProgress) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool entered = false;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  // Opens the gate on every path, so that a check the stop did not cancel ends with the test.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->mutex);
      gate->released = true;
      gate->changed.notify_all();
    }
  } release{gate};
  // Every check waits until its scan is cancelled or the gate opens.
  const lockdown_macos::SignatureVerifier held = [gate](const std::filesystem::path&, std::stop_token cancel) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, cancel, [&] { return gate->released; });
    return lockdown_macos::SignatureCheck(std::unexpected(lockdown_shared::ProcessValidationError::NotSigned));
  };
  lockdown_macos::set_process_monitor_options({.verify = held, .tick = 10ms, .scan = 50ms, .kill_pause = 20ms});
  auto& child = spawn({"sleep", "1000"}, "sleep");
  macos_standin::simulated_workspace().launch({child.id(), "Sleeper", "com.example.sleeper"});
  auto& monitor = handler("MacosProcessMonitor");
  const auto op = operation("MacosProcessMonitor", 65);
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started"), started(65));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(gate->mutex);
        return gate->entered;
      },
      "the scan to check a signature"));
  ASSERT_TRUE(stop(monitor, op));
  EXPECT_EQ(next("Stopped"), stopped(65));
  EXPECT_TRUE(observers(0)) << "the monitor waits for the scan in progress";
  const auto process = macos_standin::read_process(child.id());
  EXPECT_TRUE(process && process->status != macos_standin::ProcessStatus::Zombie) << "the cancelled scan signalled";
}

// The same with the real signature check reading a large program: it reads piece by piece and
// gives up between pieces, so that a stop takes effect after one more piece at most, not after
// the whole file. The program lies on a FUSE file system of the test that lets it be read only as
// far as the test says: the check waits at the end of the first piece when the monitor is
// stopped, and is then let read one more piece and no further.
TEST_F(ProcessMonitorHandlerTest, AStopEndsTheReadOfALargeProgramWithinOnePiece) {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/fuse"))
    GTEST_SKIP() << "a FUSE mount needs root and /dev/fuse";
  constexpr std::size_t kPiece = 8 << 20;  // as the check reads
  const auto volume = dir_ / "volume";
  const auto program = volume / "program";
  const auto marker = dir_ / "waiting";
  std::filesystem::create_directories(volume);
  auto spawned = runtime::Child::spawn(
      runtime_.executor(), runtime::Command{.argv = {GATED_FILE, volume.string(), std::to_string(8 * kPiece),
                                                     std::to_string(kPiece), marker.string()},
                                            .inherit_stdio = true});
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  auto& file_system = *spawned;
  // Ends the file system on every path, before the monitor's thread is joined: a read that still
  // waits at the gate then fails.
  struct Unmount {
    runtime::Runtime& runtime;
    runtime::Child& child;
    std::filesystem::path volume;
    ~Unmount() {
      (void)child.kill(SIGTERM);
      (void)runtime.block_on(runtime::timeout(kDeadline, child.wait()));
      ::umount2(volume.c_str(), MNT_DETACH);
    }
  } unmount{runtime_, file_system, volume};
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(program); }, "the program's file system"));

  const lockdown_macos::SignatureVerifier large_program = [program](const std::filesystem::path&,
                                                                    std::stop_token cancel) {
    return lockdown_macos::verify_executable(program, lockdown_macos::configured_code_signature_trust(),
                                             std::move(cancel));
  };
  lockdown_macos::set_process_monitor_options(
      {.verify = large_program, .tick = 10ms, .scan = 50ms, .kill_pause = 20ms});
  auto& monitor = handler("MacosProcessMonitor");
  const auto op = operation("MacosProcessMonitor", 66);
  ASSERT_TRUE(run(monitor, op));
  EXPECT_EQ(next("Started"), started(66));
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(marker); },
                                  "the check to read the first piece and wait for the second"));
  ASSERT_TRUE(stop(monitor, op));
  EXPECT_EQ(next("Stopped"), stopped(66));
  ASSERT_TRUE(file_system.kill(SIGUSR1));
  EXPECT_TRUE(observers(0)) << "the stop waits for the rest of the program to be read";
}

TEST_F(ProcessMonitorLaunchTest, ALaunchedRestrictedApplicationIsStoppedAtOnce) {
  auto& monitor = handler("MacosProcessMonitor");
  ASSERT_TRUE(run(monitor, operation("MacosProcessMonitor", 63)));
  EXPECT_EQ(next("Started"), started(63));
  ASSERT_TRUE(observers(1));
  auto& child = spawn({"sleep", "1000"}, "sleep");
  macos_standin::simulated_workspace().launch({child.id(), "Sleeper", "com.example.sleeper"});
  EXPECT_EQ(ending_signal(child), SIGTERM);
}

TEST_F(ProcessMonitorHandlerTest, AnErrorAnswerFailsTheRunAfterTheCommandWasQueued) {
  auto& monitor = handler("MacosProcessMonitor");
  notify_->answer_with(IpcReply::error());
  ScopedCapture capture;
  const auto outcome = run(monitor, operation("MacosProcessMonitor", 64));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Internal error: ");
  EXPECT_TRUE(testing::logged(capture, "notifier failed"));
  EXPECT_TRUE(observers(1)) << "the monitor was started all the same";
}

}  // namespace
}  // namespace vk::lockdown_core
