// The plugin as the application registers it: its own executor on the stand-in measures, the
// notification endpoint, and the commands as the main window's page calls them; and the
// application's end while one of its commands still holds it.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "age_reader.h"
#include "fixture.h"
#include "lockdown-lite-plugin/commands.h"
#include "lockdown-lite-plugin/plugin.h"
#include "lockdown-lite-plugin/state.h"
#include "lockdown-macos/display_configuration.h"
#include "macos-standin/displays.h"
#include "macos-standin/pasteboard.h"
#include "runtime/time.h"
#include "shell/commands.h"
#include "test-files/test_files.h"

namespace vk::lockdown_lite_plugin {
namespace {

using shell::Json;
using namespace std::chrono_literals;

using macos_standin::ToolCall;

// Starts, then refuses its first stop.
class StubbornMeasure : public testing::ReportingMeasure {
 public:
  // Counts the call before looking at it, so the first stop ends here with "still busy" and
  // ReportingMeasure::stop never runs for it. The second call finds 1 and is passed on to the base
  // class.
  asio::awaitable<lockdown_core::Outcome> stop(const lockdown_core::ApplicableOperation& operation) override {
    if (refusals_++ == 0) co_return std::unexpected(lockdown_core::CoreError::operation_failed("still busy"));
    co_return co_await ReportingMeasure::stop(operation);
  }

 private:
  // Goes up with every stop, refused or not. The count belongs to the instance, so a retry
  // succeeds only if it reaches the same measure object again; a freshly made one would refuse
  // once more.
  int refusals_ = 0;
};

// A page's command of the test's own that never ends by itself: its task holds the application
// until the application ends it, and tells on which thread that was.
struct Waiter {
  // Atomic because the command's task sets it while the test's thread polls it.
  std::atomic<bool> entered{false};
  // A promise takes one value, and a second set_value would throw out of a destructor and
  // terminate the program. One Waiter therefore serves one run of the command.
  std::promise<std::thread::id> ended_on;
};

// Takes the pointer by value, so the coroutine's own frame keeps the Waiter alive. Locals are
// destroyed before parameters, so the reference in on_end is still valid when its destructor runs.
asio::awaitable<void> wait_for_good(std::shared_ptr<Waiter> waiter) {
  struct OnEnd {
    Waiter& waiter;
    // Runs also when the suspended coroutine is destroyed without being resumed, which is how this
    // command is expected to end. The id recorded is that of the thread that destroys the frame.
    ~OnEnd() { waiter.ended_on.set_value(std::this_thread::get_id()); }
  } on_end{*waiter};
  // Set after on_end exists: a test that sees `entered` can rely on the end being reported through
  // the promise.
  waiter->entered = true;
  co_await runtime::sleep(24h);
}

// The router holds the command table by shared pointer and the command holds the waiter, so both
// live as long as the plugin's router does, whatever the caller lets go of.
shell::Plugin waiting_plugin(std::shared_ptr<Waiter> waiter) {
  auto table = std::make_shared<shell::CommandTable>();
  table->async("wait", [waiter](shell::Invocation&) { return wait_for_good(waiter); });
  return {.name = "waiting", .router = [table](shell::Invocation& inv) { return (*table)(inv); }};
}

// The recovery log's scrypt work factor where a test needs its writes slow: a good part of a
// second each, so that a lockdown's records are still queued when the application ends after it.
constexpr int kSlowWrites = 16;

// Arguments of run_all, with a fixed organisation and student. stop_all takes the two flags alone,
// see flags().
Json lockdown(bool lockdown, bool clipboard) {
  return {{"orgId", 1}, {"studentId", 2}, {"lockdown", lockdown}, {"clipboard", clipboard}};
}
Json flags(bool lockdown, bool clipboard) { return {{"lockdown", lockdown}, {"clipboard", clipboard}}; }

class PluginTest : public testing::Fixture {
 protected:
  // Listens before any command is called, so that no event is missed, and returns once the
  // executor's socket is there, so that a run_all right after it finds someone to talk to. The low
  // work factor keeps the recovery log's writes quick. A failed ASSERT in here leaves this helper
  // only, not the test that called it.
  void start(lockdown_core::HandlerTable handlers = testing::complete_handlers()) {
    build({init({.handlers = std::move(handlers), .recovery_log_work_factor = 1, .clock = &clock_})});
    events_.listen(
        *app_, {kLockdownStartedEvent, kLockdownStoppedEvent, kCriticalLockdownErrorEvent, kActionRequiredErrorEvent});
    serve_notifications();
    ASSERT_TRUE(testing::wait_for_socket(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
  }

  ::testing::AssertionResult wait_for_event(std::string_view name, std::size_t count = 1) {
    // Satisfied by `count` or more events, those already received included. A test that means
    // "exactly once" has to compare events_.count() afterwards.
    return wait_for([&] { return events_.count(name) >= count; }, std::string(name));
  }

  // The main window's five lockdown settings: closable, maximizable, minimizable, full screen,
  // always on top.
  std::vector<bool> window_settings() {
    auto window = backend_->headless_window("main");
    std::vector<bool> settings;
    using enum shell::WindowFlag;
    // The order of the flags is the order of the values in kLocked and kUnlocked; a change here
    // has to be made there too.
    for (auto flag : {Closable, Maximizable, Minimizable, Fullscreen, AlwaysOnTop})
      settings.push_back(*window->flag(flag));
    return settings;
  }

  // Refers into the running application, so it may be used after start() and not once the
  // application has ended.
  LockdownLiteState& state() { return *app_->state<LockdownLiteState>(); }

  // The ids of the records in the recovery log, decrypted with its passphrase.
  std::set<std::int64_t> recovery_log_ids() {
    const auto folder = home_ / "XDG_DATA_HOME" / app_->info().identifier;
    const auto document = test_files::read_file(folder / kRecoveryLogFile);
    // An empty log counts as one without records, and returning here avoids decrypting nothing.
    if (document.empty()) return {};
    const auto passphrase = test_files::read_file(folder / (std::string(kRecoveryLogFile) + ".passphrase"));
    const auto text = age::testing::decrypt(document, passphrase);
    // A log that does not decrypt marks the test as failed but returns an empty set, so the
    // caller's own comparison still runs.
    if (!text) {
      ADD_FAILURE() << "the recovery log does not decrypt: " << text.error();
      return {};
    }
    std::set<std::int64_t> ids;
    // The log holds each id as a JSON string, hence the conversion. Being a set, the result hides
    // a record written twice.
    for (const auto& record : Json::parse(*text)) ids.insert(std::stoll(record.at("id").get<std::string>()));
    return ids;
  }
};

// In the order of window_settings(): closable, maximizable and minimizable off, full screen and
// always on top on. kUnlocked is the exact opposite.
const std::vector<bool> kLocked{false, false, false, true, true};
const std::vector<bool> kUnlocked{true, true, true, false, false};

TEST_F(PluginTest, RunAllLocksDownAndStopAllLiftsIt) {
  start();
  ASSERT_EQ(call("run_all", lockdown(true, false)), "ok: null");
  ASSERT_TRUE(wait_for_event("lockdown_started"));
  EXPECT_EQ(window_settings(), kLocked);
  // The clipboard flag was false in this run_all, so the clipboard is restricted: two callbacks
  // are registered, and the foreign text put there below gets cleared.
  EXPECT_EQ(state().clipboard_blocker->value.callback_ids().size(), 2u);
  EXPECT_EQ(state().operations->value->size(), lockdown_core::get_hardcoded_operation_definitions().size());
  auto& displays = macos_standin::simulated_displays();
  EXPECT_EQ(displays.presentation_options(), lockdown_macos::kCapturedPresentationOptions);

  // A text copied elsewhere is not approved: the restriction clears it at the next look.
  ASSERT_TRUE(wait_for([&] { return clock_.sleepers() >= 3; }, "the watchers to wait for their next tick"));
  macos_standin::in_memory_pasteboard().put_text("copied elsewhere");
  // The watchers sleep on the test's clock, so nothing happens until it is moved. It is moved
  // after three sleepers have been seen, so that they are already waiting for the tick this
  // brings.
  clock_.advance(500ms);
  EXPECT_TRUE(wait_for([] { return !macos_standin::in_memory_pasteboard().text(); }, "the clipboard cleared"));

  ASSERT_EQ(call("stop_all", flags(true, false)), "ok: null");
  // The assessment measure's stop is reported by its session, on a task of its own: the event may
  // follow the answer.
  ASSERT_TRUE(wait_for_event("lockdown_stopped"));
  // Compares the whole list, which also rules out a critical error or an action required on the
  // way, as start() listens for those too.
  EXPECT_EQ(events_.all(), (std::vector<std::pair<std::string, std::string>>{{"lockdown_started", "null"},
                                                                             {"lockdown_stopped", "null"}}));
  EXPECT_EQ(window_settings(), kUnlocked);
  EXPECT_TRUE(state().clipboard_blocker->value.callback_ids().empty());
  EXPECT_FALSE(state().operations->value);
  EXPECT_EQ(notify_->operation_count(), 0u);
  EXPECT_TRUE(wait_for([&] { return displays.presentation_options() == 0; }, "the displays released"));
}

TEST_F(PluginTest, CommandsAndArgumentsAreCheckedBeforeTheBody) {
  start();
  const struct {
    std::string command;
    Json args;
    std::string answer_start;
  } cases[] = {
      {"Run", Json::object(), "error: Command"},
      {"stop-all", flags(true, true), "error: Command"},
      {"stop_all ", flags(true, true), "error: Command"},
      {"run", {{"orgId", 1}, {"studentId", 2}, {"operationId", 1.5}}, "error: invalid args `operationId`"},
      {"run", {{"orgId", 1}, {"studentId", 2}, {"operationId", "1004"}}, "error: invalid args `operationId`"},
      {"run",
       {{"orgId", 1}, {"studentId", 2}, {"operationId", 18446744073709551615u}},
       "error: invalid args `operationId`"},
      {"stop_all", {{"clipboard", true}}, "error: invalid args `lockdown`"},
      {"run", {{"orgId", 1}, {"studentId", 2}, {"operationId", -5}}, "error: failed to find operation with given ID"},
  };
  // The first three names differ from real commands by case, a hyphen or a trailing space, and
  // none is matched loosely. The ids 1.5, "1004" and 18446744073709551615 (2^64 - 1, beyond a
  // signed 64-bit integer) fail as arguments. -5 is a valid integer, so it passes that check and
  // fails at the lookup of the operation.
  for (const auto& c : cases) {
    // The call in the streamed message is made only when the check fails, and it then invokes the
    // command a second time.
    EXPECT_TRUE(call(c.command, c.args).starts_with(c.answer_start))
        << c.command << " " << c.args.dump() << ": " << call(c.command, c.args);
  }
}

TEST_F(PluginTest, SingleOperationsRunAndStopByIdentifier) {
  start();
  const auto run = [&](std::int64_t id) { return call("run", {{"orgId", 1}, {"studentId", 2}, {"operationId", id}}); };
  const auto stop = [&](std::int64_t id) { return call("stop", {{"operationId", id}}); };
  EXPECT_EQ(stop(1004), "error: failed to stop operation: Some(\"No operations have been started\")");
  EXPECT_EQ(run(42), "error: failed to find operation with given ID");
  EXPECT_EQ(run(1000), "ok: null");  // Assessment is disabled: nothing is sent or stored
  // The disabled operation left no trace: the answer is the same as before anything was started.
  EXPECT_EQ(stop(1000), "error: failed to stop operation: Some(\"No operations have been started\")");
  EXPECT_EQ(run(1004), "ok: null");
  EXPECT_EQ(run(1004), "error: failed to start operation: Some(\"Operation was already started\")");
  ASSERT_TRUE(wait_for_event("lockdown_started"));
  // Now that 1004 runs, an unknown id gives a different error from the one at the start of the
  // test: there are operations to search, but 9 is not among them.
  EXPECT_EQ(stop(9), "error: failed to find operation with given ID");
  EXPECT_EQ(stop(1004), "ok: null");
  // Checked without waiting: the stop of this operation has been reported by the time its command
  // is answered, unlike the assessment measure's in a full stop_all.
  EXPECT_EQ(events_.count("lockdown_stopped"), 1u);
  EXPECT_EQ(stop(1004), "error: failed to find operation with given ID");
  EXPECT_EQ(window_settings(), kUnlocked);
}

TEST_F(PluginTest, AFailedStopIsKeptForARetry) {
  auto handlers = testing::complete_handlers();
  handlers["SleepBlocker"] = [](const lockdown_core::OperationDefinition&) {
    return std::make_unique<StubbornMeasure>();
  };
  start(std::move(handlers));
  ASSERT_EQ(call("run_all", lockdown(true, true)), "ok: null");
  ASSERT_TRUE(wait_for_event("lockdown_started"));

  EXPECT_TRUE(call("stop_all", flags(true, true)).starts_with("error: failed to stop operation: Some(\""));
  // One measure's refusal does not keep the window locked: its settings are lifted although the
  // command answers with an error.
  EXPECT_EQ(window_settings(), kUnlocked);
  // The refused operation still counts as running for the notification handler, which sends
  // lockdown_stopped when the last one stops.
  EXPECT_EQ(events_.count("lockdown_stopped"), 0u);
  ASSERT_TRUE(state().operations->value);
  // The operations that did stop are dropped and the refused one stays, so the next stop_all has
  // just that one to stop.
  ASSERT_EQ(state().operations->value->size(), 1u);
  EXPECT_EQ(state().operations->value->front().definition_name(), "SleepBlocker");

  // Reaches the measure kept from the first attempt, whose count is now 1, so this stop goes
  // through and its report completes the lockdown's end.
  EXPECT_EQ(call("stop_all", flags(true, true)), "ok: null");
  EXPECT_TRUE(wait_for_event("lockdown_stopped"));
  EXPECT_EQ(events_.count("lockdown_stopped"), 1u);
  EXPECT_EQ(call("stop_all", flags(true, true)),
            "error: failed to stop operation: Some(\"No operations to stop found\")");
}

TEST_F(PluginTest, AClipboardThatCannotBeClearedDoesNotKeepTheLockdown) {
  start();
  ASSERT_EQ(call("run_all", lockdown(true, false)), "ok: null");
  ASSERT_TRUE(wait_for_event("lockdown_started"));
  macos_standin::in_memory_pasteboard().fail_clears("pasteboard busy");
  // The clipboard's error is the command's answer, yet the measures have been stopped as well; the
  // checks below show that the answer alone does not mean the lockdown is still on.
  EXPECT_EQ(call("stop_all", flags(true, false)),
            "error: failed to stop operation: Some(\"failed to clear clipboard: pasteboard busy\")");
  EXPECT_TRUE(wait_for_event("lockdown_stopped"));
  EXPECT_EQ(events_.count("lockdown_stopped"), 1u);
  EXPECT_EQ(window_settings(), kUnlocked);
  // Unlike a measure that refuses its stop, a failed clearing leaves nothing to retry: no
  // operations are kept and the callbacks are gone.
  EXPECT_FALSE(state().operations->value);
  EXPECT_TRUE(state().clipboard_blocker->value.callback_ids().empty());
}

TEST_F(PluginTest, WithoutTheLockdownFlagOnlyTheEventsAreSent) {
  start();
  EXPECT_EQ(call("run_all", lockdown(false, true)), "ok: null");
  // Asking for the lockdown to be lifted fails, since run_all stored no operations, and sends no
  // event: the list below holds just the two from the calls without the flag.
  EXPECT_EQ(call("stop_all", flags(true, true)),
            "error: failed to stop operation: Some(\"No operations to stop found\")");
  EXPECT_EQ(call("stop_all", flags(false, true)), "ok: null");
  EXPECT_EQ(events_.all(), (std::vector<std::pair<std::string, std::string>>{{"lockdown_started", "null"},
                                                                             {"lockdown_stopped", "null"}}));
  EXPECT_EQ(window_settings(), kUnlocked);
  EXPECT_TRUE(state().clipboard_blocker->value.callback_ids().empty());
}

TEST_F(PluginTest, ClipboardAndSettingsCommands) {
  start();
  auto& pasteboard = macos_standin::in_memory_pasteboard();
  EXPECT_EQ(call("set_clipboard_text", {{"text", ""}}), "ok: null");
  // An empty text is still a text: the pasteboard holds "", whereas clear_clipboard leaves it with
  // none at all.
  EXPECT_EQ(pasteboard.text(), "");
  pasteboard.put_text("left over");
  EXPECT_EQ(call("clear_clipboard"), "ok: null");
  EXPECT_EQ(pasteboard.text(), std::nullopt);

  tools_.forget_calls();
  EXPECT_EQ(call("open_accessibility"), "ok: null");
  EXPECT_EQ(call("open_automation"), "ok: null");
  auto calls = tools_.calls();
  // Leaves out whatever other tools were run meanwhile, so that the comparison is about the two
  // panes and their order.
  std::erase_if(calls, [](const ToolCall& call) { return call.tool != "open"; });
  EXPECT_EQ(calls, (std::vector<ToolCall>{{"open", {std::string(kAccessibilityPane)}},
                                          {"open", {std::string(kAutomationPane)}}}));

  // Exit status 1 with text on the error stream: both show up in the command's error, the text
  // unchanged down to its newline.
  tools_.answer("open", {1, "", "no such pane\n"});
  EXPECT_EQ(call("open_accessibility"),
            "error: failed to open Accessibility settings on macOS: Command failed with status exit status: 1:\nno "
            "such pane\n");
  EXPECT_EQ(
      call("open_automation"),
      "error: failed to open Automation settings on macOS: Command failed with status exit status: 1:\nno such pane\n");
}

TEST_F(PluginTest, AnApplicationHeldLastByACommandEndsWhereItsOwnerWaitsWithEveryRecordWritten) {
  auto waiter = std::make_shared<Waiter>();
  auto ended_on = waiter->ended_on.get_future();
  build({init({.handlers = testing::recorded_handlers(), .recovery_log_work_factor = kSlowWrites, .clock = &clock_}),
         waiting_plugin(waiter)});
  serve_notifications();
  ASSERT_TRUE(testing::wait_for_socket(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
  std::set<std::int64_t> rollbacks;
  for (const std::int64_t id : {1006, 1007}) {
    ASSERT_EQ(call("run", {{"orgId", 1}, {"studentId", 2}, {"operationId", id}}), "ok: null");
    // The recovery log records the roll-back under the negated id, so running 1006 and 1007 must
    // leave -1006 and -1007.
    rollbacks.insert(-id);
  }
  (void)backend_->invoke("main", "plugin:waiting|wait");
  // Without this wait the application could end before the command's task had started, and nothing
  // would then hold it.
  ASSERT_TRUE(wait_for([&] { return waiter->entered.load(); }, "the page's waiting command to run"));

  app_->shutdown();
  // Waits for no time at all: the task must already be gone when shutdown() returns, not some time
  // later.
  ASSERT_EQ(ended_on.wait_for(0s), std::future_status::ready) << "the command's task outlived the application's end";
  EXPECT_EQ(ended_on.get(), std::this_thread::get_id()) << "the command's task ended away from its owner";
  // The fixture's own pointer is the one left, so neither the waiting command nor a queued write
  // still owns the application.
  EXPECT_EQ(app_.use_count(), 1) << "something still holds the ended application";
  // Read after the end, with no further waiting: the slow writes that were still queued must have
  // been finished by shutdown() itself.
  EXPECT_EQ(recovery_log_ids(), rollbacks) << "records queued when the application ended were not all written";
}

// The application ends right after a start or a stop has been answered, while the measures'
// runs, stops and roll-backs still go on in their tasks and report: each of those tasks ends with
// what it uses still there, and no client cached meanwhile outlives the loops it was made on. A
// late read shows in the sanitizer builds; the rounds give the timing several chances.
TEST_F(PluginTest, TheApplicationEndsRightAfterAStartOrAStopHasBeenAnswered) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool after_stop : {false, true}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", the end after " + (after_stop ? "stop_all" : "run_all"));
      start(testing::handlers_without_process_scan());
      ASSERT_EQ(call("run_all", lockdown(true, true)), "ok: null");
      // The end after run_all comes with no wait, so reports of the start may still be on their
      // way. A stop needs a lockdown that has started, so that half waits for the event first.
      if (after_stop) {
        ASSERT_TRUE(wait_for_event("lockdown_started"));
        ASSERT_EQ(call("stop_all", flags(true, true)), "ok: null");
      }
      end_application();
      // The ended application's sockets stay behind: gone, so that the next start waits for its own.
      for (const auto endpoint : {lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT})
        std::filesystem::remove(lockdown_ipc::socket_path(endpoint));
      fresh_surroundings();
      backend_ = std::make_shared<shell::HeadlessBackend>();
      // wait_for_event() counts events already received, so a lockdown_started left from one
      // application would satisfy the wait for the next.
      events_.clear();
    }
  }
}

// Whatever blocks the executor's socket path ends start-up with an error that says why, before any
// command could find nobody at the endpoint.
TEST_F(PluginTest, AnExecutorEndpointThatCannotBeServedEndsStartUp) {
  const std::filesystem::path path = lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  struct Case {
    std::string_view blocked_by;
    std::function<void()> block;
  };
  const Case cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(path); }},
      {"a file", [&] { std::ofstream(path) << "not a socket"; }},
  };
  // The directory has to exist before a case can put its obstacle at the path, as no application
  // has run yet to create it.
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked_by);
    c.block();
    shell::Builder builder;
    builder.plugin(init({.handlers = testing::complete_handlers(), .recovery_log_work_factor = 1, .clock = &clock_}));
    // Builds directly rather than through the fixture's build(), since the failed result itself is
    // what the test examines.
    auto built = builder.worker_threads(2).build(std::make_shared<shell::HeadlessBackend>());
    ASSERT_FALSE(built) << "start-up went on";
    // Both obstacles give the same message. Its last part is made from EADDRINUSE at run time, so
    // the test does not depend on the system's wording.
    EXPECT_EQ(built.error().message(),
              "plugin setup failed: lockdown-lite: the lockdown's endpoint lockdown_lite_ipc cannot be served: " +
                  lockdown_ipc::IpcError(lockdown_ipc::IoError::from_os(EADDRINUSE)).message());
    // Removes a directory as well as a file, leaving the path free for the next case.
    std::filesystem::remove_all(path);
  }
}

TEST_F(PluginTest, TheRecoveryLogLivesInTheLocalDataDirectory) {
  start();
  // No operation has been run, so the log's file is there from start-up on and not from the first
  // record.
  EXPECT_TRUE(std::filesystem::exists(home_ / "XDG_DATA_HOME" / app_->info().identifier / kRecoveryLogFile));
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
