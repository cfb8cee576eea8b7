// The application: plugin setup order, run events and exit, its end, events to pages and native
// listeners, channels, the main thread, the built-in window and app modules.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "runtime/panic.h"
#include "runtime/process.h"
#include "loop_end.h"
#include "test_support.h"

namespace vk::shell {
namespace {

using testing::Gate;
using testing::HeadlessApp;

// The state is handed to the builder after the plugins, yet each setup must already find it:
// managed states are in place before the first plugin is set up, whatever the order of the builder
// calls.
TEST(Build, PluginSetupsRunInRegistrationOrderAfterManagedState) {
  struct Marker {};
  // Shared with the lambdas, which the builder and the application keep for longer than the loop
  // that creates them.
  auto order = std::make_shared<std::vector<std::string>>();
  Builder builder;
  for (std::string name : {"first", "second", "third"})
    builder.plugin({.name = name, .setup = [order, name](App& app) -> std::expected<void, std::string> {
                      order->push_back(name + (app.try_state<Marker>() ? "+state" : ""));
                      return {};
                    }});
  builder.manage(std::make_shared<Marker>());
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(*order, (std::vector<std::string>{"first+state", "second+state", "third+state"}));
}

// Calls build() directly, because here the failure itself is the result to look at. The message
// must name the plugin as well as its own text, so that one broken plugin among many can be found.
TEST(Build, AFailingPluginSetupFailsTheBuildAndStopsLaterSetups) {
  bool later_ran = false;
  auto result = Builder()
                    .plugin({.name = "broken",
                             .setup = [](App&) -> std::expected<void, std::string> {
                               return std::unexpected(std::string("recovery log operation failed"));
                             }})
                    .plugin({.name = "later",
                             .setup = [&](App&) -> std::expected<void, std::string> {
                               later_ran = true;
                               return {};
                             }})
                    .build(std::make_shared<HeadlessBackend>());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "plugin setup failed: broken: recovery log operation failed");
  EXPECT_FALSE(later_ran);
}

// The plugin's setup runs in build(), the setup step only in run(). An exit asked for during the
// setup step does not cut the sequence short: "ready" still comes before "exiting", and the code 3
// is what run() returns.
TEST(Run, SetupStepRunsOnceTheLoopRunsAndExitEndsIt) {
  auto events = std::make_shared<std::vector<std::string>>();
  auto backend = std::make_shared<HeadlessBackend>();
  auto app = Builder()
                 .plugin({.name = "watch",
                          .setup = [events](App&) -> std::expected<void, std::string> {
                            events->push_back("plugin setup");
                            return {};
                          },
                          .on_run_event =
                              [events](App&, RunEvent event) {
                                events->push_back(event == RunEvent::Ready ? "ready" : "exiting");
                              }})
                 .setup([events](App& app) -> std::expected<void, std::string> {
                   events->push_back("setup");
                   app.exit(3);
                   return {};
                 })
                 .build(backend);
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->run(), 3);
  EXPECT_EQ(*events, (std::vector<std::string>{"plugin setup", "setup", "ready", "exiting"}));
}

// Unlike a plugin's failing setup, this one lets build() succeed; the error comes out of run().
TEST(Run, AFailingSetupStepEndsTheRunWithItsError) {
  auto app = Builder()
                 .setup(
                     [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no window")); })
                 .build(std::make_shared<HeadlessBackend>());
  ASSERT_TRUE(app);
  auto result = (*app)->run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to setup app: no window");
}

// The window is closed through the page's command, the way the user interface does it, and not
// through the native window.
TEST(Run, ClosingTheLastWindowEndsTheLoopWithStatusZero) {
  HeadlessApp harness;
  EXPECT_EQ(harness.call("main", "plugin:window|close", Json{{"label", "main"}}), Json(nullptr));
  EXPECT_EQ(harness.backend->exit_code(), 0);
}

TEST(Run, RestartStartsTheSameProgramAnewWithOnlyTheStandardDescriptorsAndTheGuardReleased) {
  // The process id in the name keeps test programs that run at the same time apart. The folder is
  // removed before and after, so nothing left from an earlier run can influence this one.
  const auto runtime_dir = std::filesystem::temp_directory_path() / ("shell-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(runtime_dir);
  // Output reaches its end only once the new run, which inherits the pipes, has ended too.
  const auto ran = vk::runtime::run(
      {.argv = {RESTART_HELPER, "same-arguments"}, .environment = {{{"XDG_RUNTIME_DIR", runtime_dir.string()}}}});
  std::filesystem::remove_all(runtime_dir);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code, 0) << ran->err;
  std::istringstream lines(ran->out);
  // Each run prints its name and process id, and the last line tells of a descriptor. If a line is
  // missing the later strings stay empty, so the comparison below fails and shows the whole
  // output.
  std::string first, second, descriptor, state;
  pid_t first_pid = 0, second_pid = 0;
  lines >> first >> first_pid >> second >> second_pid >> descriptor >> state;
  EXPECT_EQ(first + " " + second + " " + descriptor + " " + state, "first second descriptor closed") << ran->out;
  // Two ids show that a new process was started; replacing the program inside the same process
  // would have kept the id.
  EXPECT_NE(first_pid, second_pid);
}

TEST(MainThread, AWaitForAJobTheLoopEndedBeforeEndsWithEventLoopEnded) {
  // Needs no application: the rule belongs to the backend, and the test helper takes any backend
  // that is handed to it.
  HeadlessBackend backend;
  testing::expect_a_job_queued_at_the_loop_end_fails_its_caller(backend);
}

TEST(MainThread, PoolThreadsWaitForMainThreadResults) {
  HeadlessApp harness;
  // The worker's result comes back through a future, which the main thread may poll safely.
  auto seen = std::async(std::launch::async, [&] {
    // Blocks the worker until the main thread has run the inner function, so the main thread must
    // pump and not wait on the future first; that would be a deadlock.
    return harness.app->run_on_main_thread_wait([&] { return harness.app->is_main_thread(); });
  });
  ASSERT_TRUE(
      harness.backend->pump_until([&] { return seen.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The value true shows that the function ran on the main thread although another thread asked
  // for it.
  EXPECT_EQ(seen.get(), true);
}

// ---- the end ----

// Counts the plugins' exit hooks; a hook waits for `release` when told to.
Plugin exit_watch(std::shared_ptr<std::atomic<int>> exits, std::shared_ptr<Gate> entered = nullptr,
                  std::shared_ptr<Gate> release = nullptr) {
  // Counts Exiting and ignores Ready. The count goes up before `entered` opens, so a test that has
  // waited for that gate can rely on it.
  return {.name = "exit-watch", .on_run_event = [exits, entered, release](App&, RunEvent event) {
            if (event != RunEvent::Exiting) return;
            ++*exits;
            if (entered) entered->open();
            if (release) {
              // The wait is limited: a test that never opens the gate fails with this text and
              // does not hang.
              EXPECT_TRUE(release->wait()) << "the exit hook was never let go";
            }
          }};
}

// An application driven through `start` (as headless tests drive it) whose task waits for a
// main-thread job that nobody pumps: its end fails that wait instead of waiting for it for ever.
TEST(End, ShutdownEndsATasksWaitForTheMainThread) {
  auto backend = std::make_shared<HeadlessBackend>();
  // Wraps the backend to tell when a job has been posted to the main thread; the test needs that
  // moment before it ends the application.
  auto watched = std::make_shared<testing::PostWatch>(*backend);
  // The task blocks one worker thread while it waits, so a second one is there for other work.
  auto built = Builder().worker_threads(2).build(watched);
  ASSERT_TRUE(built);
  auto app = *built;
  // start() in place of run(): no loop runs, and the posted job stays in the queue.
  ASSERT_TRUE(app->start());
  auto waited = std::make_shared<std::promise<std::expected<int, Error>>>();
  auto outcome = waited->get_future();
  // The application and the promise are passed as parameters, not captured. The lambda object is
  // gone after this statement, and a coroutine that used its captures later would read freed
  // memory.
  app->spawn([](App& app, std::shared_ptr<std::promise<std::expected<int, Error>>> waited) -> asio::awaitable<void> {
    waited->set_value(app.run_on_main_thread_wait([] { return 7; }));
    co_return;
  }(*app, waited));
  // Without this the shutdown could come before the task waits, and the test would pass without
  // having tried the case.
  ASSERT_TRUE(watched->posted_in_time()) << "the task's job was not posted";

  // Runs on its own thread so that the test can limit the wait and still clean up when the
  // shutdown hangs.
  auto ended = std::async(std::launch::async, [app] { app->shutdown(); });
  const bool in_time = ended.wait_for(test_files::wait_limit(std::chrono::seconds(5))) == std::future_status::ready;
  // Otherwise the job runs after all, so that the end and its thread can finish.
  if (!in_time)
    backend->pump_until([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ended.get();
  EXPECT_TRUE(in_time) << "shutdown waited for a task that waits for the main thread";
  // No waiting here: shutdown must not have returned before the task has stored its result.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto result = outcome.get();
  // A value, 7, would mean that the job ran after all; the wait has to end with an error.
  ASSERT_FALSE(result) << "the job ran after the application had ended: " << *result;
  EXPECT_EQ(result.error().code, ErrorCode::EventLoopEnded);
}

// A task of the application cannot end it (its end waits for the task): the call is refused
// before the plugins hear of an exit, which they hear once, from the owner's end.
TEST(End, ShutdownFromATaskIsRefusedBeforeThePluginsAreTold) {
  auto exits = std::make_shared<std::atomic<int>>(0);
  Builder builder;
  builder.plugin(exit_watch(exits));
  testing::HeadlessApp harness(std::move(builder));
  std::optional<std::string> panicked;
  // The hook applies to the whole process, so the previous one is kept and put back once the task
  // has been joined. Reading `panicked` after the join is free of a race with the task that sets
  // it.
  auto previous = runtime::set_panic_hook([&](const runtime::PanicInfo& info) { panicked = info.message; });
  auto ending = harness.app->runtime().spawn([](App& app) -> asio::awaitable<void> {
    app.shutdown();
    co_return;
  }(*harness.app));
  // The handle is moved into the coroutine as a parameter, for a captured one would end with the
  // temporary lambda.
  auto joined = harness.app->runtime().block_on(
      [](runtime::JoinHandle<void> ending) -> asio::awaitable<std::expected<void, runtime::Error>> {
        co_return co_await ending.join();
      }(std::move(ending)));
  runtime::set_panic_hook(std::move(previous));
  // The refusal is a panic, which ends the task; join() therefore gives an error, and the hook has
  // seen the message.
  ASSERT_FALSE(joined) << "shutdown returned inside a task of the application";
  EXPECT_EQ(panicked,
            "the application was ended from a thread of its own runtime: its owner must end it "
            "(App::shutdown)");
  EXPECT_EQ(*exits, 0) << "the plugins were told of an exit that was refused";
  // The refused call must not have used up the one real end: the owner can still shut down, and
  // the plugins hear of it now for the first time.
  harness.app->shutdown();
  EXPECT_EQ(*exits, 1);
}

// Two owners end the application at once: the second returns only once the first has ended it,
// the managed states released among the rest, and the plugins hear of the exit once.
TEST(End, ASecondShutdownReturnsOnceTheFirstHasEnded) {
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  // Its destructor sets the flag, which makes the moment visible at which the application lets go
  // of its managed states.
  struct Released {
    explicit Released(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
    ~Released() { *flag = true; }
    std::shared_ptr<std::atomic<bool>> flag;
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  Builder builder;
  builder.plugin(exit_watch(exits, entered, release)).manage(std::make_shared<Released>(released));
  testing::HeadlessApp harness(std::move(builder));
  // Each thread holds its own reference to the application, so neither depends on the other for
  // its lifetime.
  auto first = std::async(std::launch::async, [app = harness.app] { app->shutdown(); });
  // Once this gate is open the first shutdown is inside the exit hook and stays there until
  // `release` opens. Only then is the second one started, so the order of the two is certain.
  ASSERT_TRUE(entered->wait()) << "the first shutdown did not tell the plugins";
  auto second = std::async(std::launch::async, [app = harness.app, released] {
    app->shutdown();
    // Read directly after the second shutdown returns. False would mean that it came back before
    // the first had finished.
    return released->load();
  });
  // Never earlier than the first end's release: a second that did not wait returns at once.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the second shutdown returned while the first was still telling the plugins";
  // Opened only after the check above, as the first end cannot go on before that.
  release->open();
  first.get();
  EXPECT_TRUE(second.get()) << "the second shutdown returned before the managed states were released";
  EXPECT_EQ(*exits, 1);
}

// ---- windows ----

TEST(Windows, SizesFollowTheScaleFactorAndAutoResizingWebviewsFollowTheWindow) {
  HeadlessApp harness;
  // Set before the window is created, so that its first size already uses the factor.
  harness.backend->set_scale_factor(1.5);
  auto window = harness.app->create_window({.label = "scaled", .inner_size = {801, 600}});
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)->scale_factor(), 1.5);
  // Window sizes are given in logical units and read in physical ones: 801 x 1.5 = 1201.5, rounded
  // to 1202, and 600 x 1.5 = 900.
  EXPECT_EQ((*window)->inner_size(), (Size{1202, 900}));
  // Children are placed in physical units, so this one covers the window exactly, as the size just
  // read shows.
  auto filling = (*window)->add_child({.label = "filling", .auto_resize = true}, {}, {1202, 900});
  auto fixed = (*window)->add_child({.label = "fixed"}, {0, 100}, {300, 200});
  ASSERT_TRUE(filling && fixed);
  // The new size is logical again: 1000 x 1.5 = 1500 and 700 x 1.5 = 1050. The fixed view keeps
  // its size and position.
  harness.backend->headless_window("scaled")->resize({1000, 700});
  EXPECT_EQ(harness.webview("filling")->size(), (Size{1500, 1050}));
  EXPECT_EQ(harness.webview("fixed")->size(), (Size{300, 200}));
  EXPECT_EQ(harness.webview("fixed")->position(), (Position{0, 100}));
}

TEST(Windows, CarryTheApplicationsDefaultIconUnlessTheyBringTheirOwn) {
  // Four bytes for each pixel: 1 x 1 needs 4 and 2 x 1 needs 8.
  const Icon fallback{1, 1, {1, 2, 3, 4}};
  const Icon own{2, 1, {5, 6, 7, 8, 9, 10, 11, 12}};
  // "short" has 4 bytes where 2 x 2 pixels need 16. "empty" is refused although zero pixels and
  // zero bytes agree, so an icon without pixels does not count as one.
  struct Case {
    const char* label;
    std::optional<Icon> icon;
    std::optional<Icon> recorded;  // empty: the window is refused
  } cases[] = {
      {"default", std::nullopt, fallback},
      {"own", own, own},
      {"short", Icon{2, 2, {1, 2, 3, 4}}, std::nullopt},
      {"empty", Icon{0, 0, {}}, std::nullopt},
  };
  Builder builder;
  builder.info({.default_window_icon = fallback});
  HeadlessApp harness(std::move(builder));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto window = harness.app->create_window({.label = c.label, .icon = c.icon});
    ASSERT_EQ(window.has_value(), c.recorded.has_value());
    if (window) {
      EXPECT_EQ(harness.backend->headless_window(c.label)->config().icon, c.recorded);
    } else {
      EXPECT_EQ(window.error().message(), "failed to create window: the icon's pixel data does not match its size");
      // A refused window must leave nothing behind in the backend.
      EXPECT_FALSE(harness.backend->headless_window(c.label));
    }
  }
  // The window that the harness opens without an icon of its own gets the default as well.
  EXPECT_EQ(harness.backend->headless_window("main")->config().icon, fallback);
}

TEST(Windows, InjectedFailuresCarryTheirText) {
  HeadlessApp harness;
  auto window = harness.app->window("main");
  struct Case {
    HeadlessOp op;
    std::function<std::optional<Error>()> act;
    const char* message;
  };
  // The operations return different result types; this reduces each to its error or nothing, so
  // one table can hold them all.
  auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional<Error>(result.error()); };
  const Case cases[] = {
      {HeadlessOp::CreateWindow, [&] { return error_of(harness.app->create_window({.label = "x"})); },
       "failed to create window: no display"},
      {HeadlessOp::InnerSize, [&] { return error_of(window->inner_size()); }, "failed to get size: no display"},
      {HeadlessOp::ScaleFactor, [&] { return error_of(window->scale_factor()); },
       "failed to get scale factor: no display"},
      {HeadlessOp::AddChild, [&] { return error_of(window->add_child({.label = "y"}, {}, {})); },
       "failed to add webview to window: no display"},
      {HeadlessOp::Hide, [&] { return error_of(harness.webview("child")->hide()); }, "not available: no display"},
  };
  for (const auto& c : cases) {
    // The failure is set for one operation and cleared right after the call, before any assertion
    // can leave the loop, so it cannot reach the next case.
    harness.backend->fail(c.op, "no display");
    auto error = c.act();
    harness.backend->clear_failure(c.op);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), c.message);
  }
  // The same window answers again, which shows that the failures came from the injection and left
  // no damage.
  EXPECT_TRUE(window->inner_size());
}

TEST(Windows, OutsidePagesNeverEnterTheApplicationsOwnPages) {
  HeadlessApp harness;
  auto child = harness.webview("child");
  // fire_navigation acts for the page and tells whether the move was allowed; navigate further
  // down is the application's own call.
  EXPECT_FALSE(child->fire_navigation("app://localhost/index.html"));
  EXPECT_TRUE(child->fire_navigation("https://example.org/next"));
  // The call itself succeeds, as it only hands over the request. The refusal shows after pumping:
  // the view is still on the page it reached before.
  ASSERT_TRUE(child->navigate("app://localhost/index.html"));
  harness.backend->pump();
  EXPECT_EQ(child->url(), "https://example.org/next");
}

// The application's page leaves itself neither by a click nor for an outside page; only the
// application loads its pages there.
TEST(Windows, TheApplicationsPageStaysUntilTheApplicationLoadsAnother) {
  HeadlessApp harness;
  auto main = harness.webview("main");
  EXPECT_FALSE(main->fire_navigation("app://localhost/other"));
  EXPECT_FALSE(main->fire_navigation("app://localhost/other", true));
  EXPECT_FALSE(main->fire_navigation("https://example.org/", true));
  EXPECT_FALSE(main->fire_navigation("https://example.org/"));
  // Accepted as a request, like any navigate, but the page must not have changed after the pump.
  // Loading one of the application's own pages the same way does work.
  ASSERT_TRUE(main->navigate("https://example.org/"));
  harness.backend->pump();
  EXPECT_EQ(main->url(), "app://localhost/index.html");
  ASSERT_TRUE(main->navigate("app://localhost/other"));
  harness.backend->pump();
  EXPECT_EQ(main->url(), "app://localhost/other");
}

// Camera and microphone: only the application's own page in the web view "main" of the window
// "main", opened on the application's pages.
TEST(Windows, OnlyTheApplicationsOwnMainPageMayCaptureMedia) {
  using enum WebviewUrl::Kind;
  // Each refused row differs from an allowed one in one respect: the URL, the way the view was
  // opened, its label or the window's. "APP" passes because schemes ignore case, while
  // "application" only begins like "app" and is another scheme.
  const struct {
    const char* window;
    const char* webview;
    WebviewUrl::Kind opened_on;
    const char* url;
    bool allowed;
  } cases[] = {
      {"main", "main", App, "app://localhost/proctoring-check", true},
      {"main", "main", App, "APP://localhost/index.html", true},
      {"main", "main", App, "http://127.0.0.1:8080/", false},
      {"main", "main", App, "https://app.example/", false},
      {"main", "main", App, "application://localhost/", false},
      {"main", "main", App, "", false},
      {"main", "main", External, "app://localhost/index.html", false},
      {"main", "resource", App, "app://localhost/index.html", false},
      {"other", "main", App, "app://localhost/index.html", false},
  };
  for (const auto& [window, webview, opened_on, url, allowed] : cases)
    EXPECT_EQ(may_capture_media(window, webview, opened_on, url, "app"), allowed)
        << window << " " << webview << " " << url;
}

// ---- events ----

TEST(Events, ListenersReceiveEventsUntilTheyUnlisten) {
  HeadlessApp harness;
  auto page = harness.webview("main");
  // The handler number 9 is chosen by the page; the command answers with the id of the listener,
  // which is needed to unlisten.
  auto id = harness.call("main", "plugin:event|listen",
                         Json{{"event", "battery_level"}, {"target", {{"kind", "Any"}}}, {"handler", 9}});
  ASSERT_TRUE(id && id->is_number_unsigned());
  std::vector<Json> native;
  harness.app->listen("battery_level", [&](std::uint32_t, const Json& payload) { native.push_back(payload); });

  ASSERT_TRUE(harness.app->emit("battery_level", Json{{"level", 50}}));
  harness.backend->pump();
  ASSERT_EQ(page->delivered().size(), 1u);
  // The message carries both numbers: the page's handler and the listener's id, then the payload
  // unchanged.
  EXPECT_EQ(page->delivered()[0],
            PageMessage(EventMessage{9, "battery_level", id->get<std::uint32_t>(), Json{{"level", 50}}}));
  EXPECT_EQ(native, (std::vector<Json>{Json{{"level", 50}}}));

  EXPECT_EQ(harness.call("main", "plugin:event|unlisten", Json{{"event", "battery_level"}, {"eventId", *id}}),
            Json(nullptr));
  ASSERT_TRUE(harness.app->emit("battery_level", nullptr));
  harness.backend->pump();
  EXPECT_EQ(page->delivered().size(), 1u);
  // The native listener was not removed and hears both events, while the page stays at one:
  // unlisten ends only the listener with the given id.
  EXPECT_EQ(native.size(), 2u);
}

// The reload must be pumped before the event is sent, so that the new page is in place. The
// handler number belonged to the old page and would mean nothing, or something else, in the new
// one.
TEST(Events, ANewPageDropsTheListenersOfTheOldOne) {
  HeadlessApp harness;
  auto page = harness.webview("main");
  ASSERT_TRUE(harness.call("main", "plugin:event|listen", Json{{"event", "tick"}, {"handler", 1}}));
  ASSERT_TRUE(page->reload());
  harness.backend->pump();
  ASSERT_TRUE(harness.app->emit("tick", 1));
  harness.backend->pump();
  EXPECT_TRUE(page->delivered().empty());
}

TEST(Events, NamesOutsideTheRuleAreRefused) {
  HeadlessApp harness;
  // Slashes, colons, letters outside ASCII and even the empty name are accepted.
  for (std::string name : {"lockdown_started", "deep-link://new-url", "", "größe"})
    EXPECT_TRUE(harness.app->emit(name, nullptr)) << name;
  // A blank, a dot and a byte that is not valid UTF-8 are each enough for a refusal.
  for (std::string name : {"lockdown started", "a.b", "x\xff"})
    EXPECT_EQ(harness.app->emit(name, nullptr).error().code, ErrorCode::InvalidEventName) << name;
  // The same rule holds when the name comes from a page.
  EXPECT_FALSE(harness.call("main", "plugin:event|listen", Json{{"event", "a b"}, {"handler", 1}}));
}

// ---- channels ----

Builder streaming_builder() {
  CommandTable table;
  // The names are matched with the parameters after the invocation, in order. The channel argument
  // is turned from its text form into a Channel before the function runs.
  table.async("stream", {"onEvent", "count"}, [](Invocation&, Channel channel, int count) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) (void)channel.send(Json{{"event", "Progress"}, {"n", i}});
    co_return;
  });
  // Stores the channel as managed state, so that a test can still send on it after the command has
  // returned.
  table.sync("keep", {"onEvent"},
             [](Invocation& inv, Channel channel) { inv.app().manage(std::make_shared<Channel>(channel)); });
  Builder builder;
  builder.invoke_handler(table);
  return builder;
}

TEST(Channels, PagesGetMessagesInSequenceOrderWhateverTheArrivalOrder) {
  HeadlessApp harness(streaming_builder());
  auto page = harness.webview("main");
  // Messages are collected in place of being delivered, so the test can choose the order in which
  // they arrive.
  page->hold_deliveries(true);
  ASSERT_EQ(harness.call("main", "stream", Json{{"onEvent", "__CHANNEL__:4"}, {"count", 3}}), Json(nullptr));
  // The command's answer does not prove that the messages have reached the page, so the test pumps
  // until all three are held.
  ASSERT_TRUE(harness.backend->pump_until([&] { return page->held_count() == 3; }));

  auto message = [](int n) { return Json{{"event", "Progress"}, {"n", n}}; };
  page->release_held(2);  // sequence 2 arrives first and is held back
  EXPECT_TRUE(page->channel_messages(4).empty());
  page->release_held(1);  // then 1: still waiting for 0
  EXPECT_TRUE(page->channel_messages(4).empty());
  page->release_held(0);
  // The arrival of 0 sets free the two that waited, and the page sees all three in the order they
  // were sent.
  EXPECT_EQ(page->channel_messages(4), (std::vector<Json>{message(0), message(1), message(2)}));
}

TEST(Channels, SendingFailsOnceThePageOrWebviewIsGone) {
  HeadlessApp harness(streaming_builder());
  // The child view may not use the command, so no channel has been stored when the main page calls
  // it next.
  ASSERT_EQ(harness.call("child", "keep", Json{{"onEvent", "__CHANNEL__:1"}}),
            std::unexpected(std::string("Command keep not allowed from this page")));
  ASSERT_EQ(harness.call("main", "keep", Json{{"onEvent", "__CHANNEL__:1"}}), Json(nullptr));
  auto channel = harness.app->state<Channel>();
  // Proves that the channel worked before the reload, so the failure below comes from the page
  // change.
  EXPECT_TRUE(channel->send(1));
  ASSERT_TRUE(harness.webview("main")->reload());
  harness.backend->pump();
  // The channel belonged to the page that was replaced. The new page in the same view does not
  // inherit it, so sending gives an error and the message is not delivered there.
  EXPECT_EQ(channel->send(2).error().code, ErrorCode::ChannelClosed);
}

// The prefix is right but what follows is not a number. The error must name the argument, the
// command and the text received, since the page's author sees nothing else.
TEST(Channels, AChannelArgumentMustBeAChannelReference) {
  HeadlessApp harness(streaming_builder());
  EXPECT_EQ(
      harness.call("main", "stream", Json{{"onEvent", "__CHANNEL__:x"}, {"count", 1}}),
      std::unexpected(std::string(
          "invalid args `onEvent` for command `stream`: invalid type: string \"__CHANNEL__:x\", expected a channel")));
}

// ---- built-in modules ----

TEST(Modules, WindowAndAppCommandsWorkOnTheNamedWindow) {
  Builder builder;
  builder.info({.version = "25.3.6"});
  HeadlessApp harness(std::move(builder));
  EXPECT_EQ(harness.call("main", "plugin:app|version"), Json("25.3.6"));
  EXPECT_EQ(harness.call("main", "plugin:window|set_title", Json{{"label", "main"}, {"value", "Exam"}}), Json(nullptr));
  EXPECT_EQ(harness.app->window("main")->title(), "Exam");
  // Read before and after the change, so the later true is known to come from the command and not
  // from the initial state.
  EXPECT_EQ(harness.call("main", "plugin:window|is_fullscreen", Json{{"label", "main"}}), Json(false));
  EXPECT_EQ(harness.call("main", "plugin:window|set_fullscreen", Json{{"label", "main"}, {"value", true}}),
            Json(nullptr));
  EXPECT_EQ(harness.call("main", "plugin:window|is_fullscreen", Json{{"label", "main"}}), Json(true));
  // A label that no window has gives an error with that label in it, and does not fall back to the
  // calling page's own window.
  EXPECT_EQ(harness.call("main", "plugin:window|close", Json{{"label", "nope"}}),
            std::unexpected(std::string("window not found: nope")));
}

TEST(Modules, PagesGetTheirLabelsAndPluginValuesFirst) {
  Builder builder;
  // The values are listed under the plugin's name, so two plugins can use the same key without a
  // clash.
  builder.plugin({.name = "os", .page_values = Json{{"platform", "macos"}}});
  HeadlessApp harness(std::move(builder));
  auto bootstrap = harness.webview("child")->bootstrap();
  // Compared from the first character: the values must stand before the bridge's own script, whose
  // presence the last check confirms. The view is "child" but its window is "main", so a mix-up of
  // the two labels would show.
  EXPECT_TRUE(bootstrap.starts_with(
      R"(globalThis.__VK_BRIDGE_INIT__ = {"plugins":{"os":{"platform":"macos"}},"webviewLabel":"child","windowLabel":"main"};)"))
      << bootstrap;
  EXPECT_NE(bootstrap.find("globalThis.__VK_BRIDGE__ = {"), std::string::npos);
}

}  // namespace
}  // namespace vk::shell
