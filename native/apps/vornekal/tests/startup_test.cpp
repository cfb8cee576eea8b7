/*
 * Starts the application on the headless back end, in this process or a child, and compares what
 * start-up did with fixed lists, texts and exit codes. The fixture's start() runs the whole
 * set-up, while build() stops before it, which lets a test arm a failure or look at the state
 * first. Work that start-up leaves to tasks is awaited with pump_until, which keeps the event loop
 * turning until a condition holds. Log events are the evidence for the order of steps, so a
 * capture has to exist before the application starts. The last tests need no application: they
 * check the context thread and the constants.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app_fixture.h"
#include "app_constants.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/endpoint.h"
#include "macos-standin/tools.h"
#include "runtime/process.h"
#include "tracing/testing.h"

namespace vk::app::testing {
namespace {

// Keeps the order of logging, so comparing the result with a list checks order and completeness at
// once. The field is dereferenced unchecked: an event with this message has to carry `step`.
std::vector<std::string> setup_steps_logged(const std::vector<tracing::testing::CapturedEvent>& events) {
  std::vector<std::string> steps;
  for (const auto& event : events)
    if (event.message == "setup step") steps.push_back(*event.field("step"));
  return steps;
}

// The whole list is compared, so a plugin that is added, dropped or moved fails here until the
// list is changed with it.
TEST(Startup, RegistersThePluginsInOrder) {
  std::vector<std::string> names;
  for (const auto& plugin : plugins()) names.push_back(plugin.name);
  EXPECT_EQ(names, (std::vector<std::string>{"store", "updater", "deep-link", "os", "keyboard-layout", "lockdown-lite",
                                             "io", "battery"}));
}

using StartupTest = AppFixture;

// The capture comes before start(), as the steps are logged while start() runs.
TEST_F(StartupTest, RunsTheSetupStepsInOrderAndFillsTheSlots) {
  tracing::testing::ScopedCapture capture;
  start();
  EXPECT_EQ(setup_steps_logged(capture.events()),
            (std::vector<std::string>{"logger", "deep-link listener", "web views", "updater", "connectivity ping",
                                      "lockdown notifications"}));
  EXPECT_TRUE(state().log_guards);
  EXPECT_TRUE(state().webview_service);
  // Unlike the two slots above, this one is filled by a task. try_lock keeps the event loop from
  // blocking on the mutex: while the task holds it, the condition is false and the next round
  // tries again.
  EXPECT_TRUE(backend_->pump_until([&] {
    auto slot = state().updater_mutex.try_lock();
    return slot && state().updater_service.has_value();
  }));

  const auto window = backend_->headless_window(constants::MAIN_LABEL);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title(), constants::APP_NAME());
  EXPECT_EQ(window->config().inner_size, (shell::Size{1200, 800}));
  EXPECT_EQ(window->config().min_inner_size, (shell::Size{690, 640}));
  const auto icon = context::default_window_icon();
  // The icon's bytes are copied into a shell::Icon to compare size and pixels in one go.
  EXPECT_EQ(window->config().icon, (shell::Icon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}}));
  const auto page = backend_->headless_webview(constants::MAIN_LABEL);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->window_label(), constants::MAIN_LABEL);
}

// The notification endpoint of the setup step, and the operation executor that the lockdown
// plugin's own setup starts in this process.
TEST_F(StartupTest, ServesTheLockdownEndpoints) {
  start();
  for (const std::string endpoint : {"lockdown_notify_ipc", "lockdown_lite_ipc"}) {
    SCOPED_TRACE(endpoint);
    // The coroutine reads `endpoint` from the closure while it is suspended, so the closure has to
    // outlive it. It does: `ping` is a named local and block_on finishes each call.
    const auto ping = [endpoint]() -> asio::awaitable<lockdown_ipc::IpcOutcome> {
      auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->send_request(lockdown_ipc::IpcRequest{lockdown_ipc::IpcRequest::Ping{}});
    };
    // The server tasks bind their sockets after the setups have returned.
    std::optional<lockdown_ipc::IpcOutcome> reply;
    // Each round connects anew, and a refused connection counts as "not yet". `reply` keeps the
    // last attempt, so after a time-out the assertion below prints its error.
    EXPECT_TRUE(backend_->pump_until([&] {
      reply = runtime_.block_on(ping());
      return reply->has_value();
    }));
    ASSERT_TRUE(*reply) << (*reply).error().message();
    EXPECT_TRUE((*reply)->is_success());
  }
}

TEST_F(StartupTest, StartsWithoutTheNotificationEndpointWhenItCannotBeServed) {
  tracing::testing::ScopedCapture capture;
  // A directory where the notification endpoint's socket belongs: that endpoint alone cannot be
  // served, and the executor's endpoint, which start-up waits for, is served as ever.
  const std::filesystem::path path = lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  // This has to happen before start(), which binds the sockets. The mode is set explicitly because
  // create_directories leaves it to the umask.
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
  // Binding a Unix socket fails on a path that exists, and unlink does not remove a directory, so
  // clearing a stale socket file would not help the server either.
  std::filesystem::create_directory(path);
  start();
  EXPECT_TRUE(backend_->headless_window(constants::MAIN_LABEL));
  // Counts over all events captured so far, so each call sees those that arrived since the last.
  const auto failures = [&] {
    return std::ranges::count_if(capture.events(),
                                 [](const auto& event) { return event.message == "lockdown notify server failed"; });
  };
  // The failure is logged by a task after start() has returned. Waiting for the first and then
  // asking for exactly one also catches a repeat logged by then.
  ASSERT_TRUE(backend_->pump_until([&] { return failures() > 0; }));
  EXPECT_EQ(failures(), 1);
}

// Plugin commands pass the generated permission check, which refuses even the application's own
// page where nothing grants the command.
TEST_F(StartupTest, PluginCommandsPassTheGeneratedPermissionCheck) {
  start();
  // The window command is the counterpart to the three refusals: its `ok: false` is a real answer,
  // a window that is not full screen, and shows that the check lets a granted command through.
  const struct {
    const char* command;
    const char* answer;
  } cases[] = {
      {"plugin:window|is_fullscreen", "ok: false"},
      {"plugin:os|platform", "error: Command plugin:os|platform not allowed by ACL"},
      {"plugin:keyboard-layout|get_keyboard_layouts",
       "error: Command plugin:keyboard-layout|get_keyboard_layouts not allowed by ACL"},
      {"plugin:keyboard-layout|set_keyboard_layout",
       "error: Command plugin:keyboard-layout|set_keyboard_layout not allowed by ACL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(backend_->wait(backend_->invoke("main", c.command, shell::Json{{"label", "main"}}))), c.answer);
}

// The main page may ask for the battery; the answer depends on this machine's power supplies.
TEST_F(StartupTest, TheMainPageReachesTheBatteryPlugin) {
  start();
  // A refusal by the permission check would begin with `error:` and fail here, whatever the
  // machine.
  const std::string answer = call("plugin:battery|has_battery");
  EXPECT_TRUE(answer == "ok: true" || answer == "ok: false") << answer;
}

TEST_F(StartupTest, AppStateHoldsTheOneNetworkManager) {
  build();
  // Compares addresses, not contents: a second manager with equal settings would fail. build() is
  // enough, as the state holds the manager before any set-up step runs.
  const auto manager = runtime_.block_on(grpc_client::static_manager());
  EXPECT_EQ(state().network_manager.get(), manager.get());
}

// The permission probe (osascript) and the ping, whose first failure runs the diagnostics'
// programs, begin only once the main page has finished loading: nothing of theirs competes with
// the page's start. A load that only starts is not enough.
TEST_F(StartupTest, ProbesAndPingBeginOnceTheMainPageHasLoaded) {
  // Created before the start so that a tool run too early is recorded as well.
  macos_standin::ToolDriver tools(home_ / "standin");
  tracing::testing::ScopedCapture capture;
  start_loading();
  // The failure message stands for the ping itself: the test relies on the first ping failing.
  const auto pinged = [&] {
    return std::ranges::any_of(capture.events(), [](const auto& event) { return event.message == "Ping failed"; });
  };
  const auto page = backend_->headless_webview(constants::MAIN_LABEL);
  ASSERT_TRUE(page);
  // The wait below is expected to run out, so a passing run spends its full two seconds there. It
  // shows that neither the ping nor a tool call follows from this event.
  page->fire_page_load(shell::PageLoadEvent::Kind::Started);
  // Both would have run by now if they did not wait.
  EXPECT_FALSE(backend_->pump_until([&] { return pinged() || !tools.calls().empty(); }, std::chrono::seconds(2)));

  page->fire_page_load(shell::PageLoadEvent::Kind::Finished);
  EXPECT_TRUE(backend_->pump_until(pinged)) << "the first ping";
  // The ping's diagnostics may start their programs before the probe starts its own.
  EXPECT_TRUE(backend_->pump_until([&] {
    return std::ranges::any_of(tools.calls(), [](const auto& call) { return call.tool == "osascript"; });
  })) << "the first permission probe";
}

TEST_F(StartupTest, AFailingMainWindowEndsTheSetupBeforeTheUpdater) {
  tracing::testing::ScopedCapture capture;
  // Armed before the application is built, so the first window it asks for fails.
  backend_->fail(shell::HeadlessOp::CreateWindow, "no display");
  build();
  const auto started = app_->start();
  ASSERT_FALSE(started);
  // Each layer wraps the text of the one below: `no display`, then `failed to create window: ...`,
  // then `WindowCreation("...")`, then the set-up prefix.
  EXPECT_EQ(started.error().message(), "Failed to setup app: WindowCreation(\"failed to create window: no display\")");
  // A step is logged as it begins, so the failing "web views" is in the list and the three after
  // it are not.
  EXPECT_EQ(setup_steps_logged(capture.events()),
            (std::vector<std::string>{"logger", "deep-link listener", "web views"}));
  EXPECT_FALSE(state().webview_service);
}

// The error reaches standard error with its prefix once, whatever the log output.
TEST_F(StartupTest, AFailingMainWindowEndsTheProcessWithStatus101) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // In the threadsafe style the child process runs this test again from its top, so the failure
  // has to be armed ahead of EXPECT_EXIT to exist there too.
  backend_->fail(shell::HeadlessOp::CreateWindow, "no display");
  EXPECT_EXIT(run({.make_backend = [this] { return backend_; }}), ::testing::ExitedWithCode(101),
              "(^|\n)panicked at [^\n]*startup\\.cpp:[0-9]+:[0-9]+: Failed to setup app: "
              "WindowCreation\\(\"failed to create window: no display\"\\)\n");
}

// The built program started without a display says why it ends, whatever the log set-up.
TEST_F(StartupTest, TheProgramWithoutADisplayTellsWhyItEnds) {
  for (const char* app_env : {"dev", "prod", "none"}) {
    // Built afresh in each round, as run() takes it by move. The folders lie below the test's
    // home, which keeps the program away from the user's own data.
    std::map<std::string, std::string> environment{{"APP_ENV", app_env},
                                                   {"HOME", home_.string()},
                                                   {"XDG_DATA_HOME", (home_ / "data").string()},
                                                   {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                   {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                                                   {"PATH", "/usr/bin:/bin"}};
    for (const char* variable : kBackendVariables) environment[variable] = kRefusingBackend;
    const auto ended = runtime::run({.argv = {VK_APP_BINARY}, .environment = std::move(environment)});
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(ended->status.code, 101) << app_env << ": " << ended->err;
    // Searched from the colon on, because the text before it names a source position.
    EXPECT_NE(ended->err.find(": error while running application: not available: cannot open a display\n"),
              std::string::npos)
        << app_env << ": " << ended->err;
  }
}

TEST_F(StartupTest, AFailingContextBuilderEndsTheProcessWithStatus101) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The return type is spelled out because a body that just throws would be deduced as void.
  const auto failing = []() -> context::AppContext { throw std::runtime_error("bad pattern"); };
  EXPECT_EXIT(run({.make_backend = [this] { return backend_; }, .build_context = failing}),
              ::testing::ExitedWithCode(101), "generated application context failed");
}

TEST(ContextThread, BuildsTheContextOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The attributes are read inside the callback, so they describe the thread that builds the
  // context and not the test's own.
  const auto context = build_context_on_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return context::build_app_context();
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  // An exception that leaves a thread's function would end the process. The empty result shows
  // that it is caught on that thread and turned into a failure.
  EXPECT_FALSE(build_context_on_thread([]() -> context::AppContext { throw std::runtime_error("x"); }));
}

TEST(Config, AppNameCases) {
  EXPECT_EQ(constants::app_name_from(nullptr), "Vornekal");
  // Set but empty is kept as it is; the default is for an unset name or one that is not valid
  // UTF-8.
  EXPECT_EQ(constants::app_name_from(""), "");
  EXPECT_EQ(constants::app_name_from("Exam"), "Exam");
  // The literal is split because `f` is a hex digit: unsplit, the escape would read on as \xBCf.
  // The two bytes are the UTF-8 form of ü.
  EXPECT_EQ(constants::app_name_from("Pr\xC3\xBC"
                                     "fung"),
            "Pr\xC3\xBC"
            "fung");
  // The byte FF occurs nowhere in UTF-8, and the C3 in the next case opens a two-byte sequence
  // that lacks its second byte.
  EXPECT_EQ(constants::app_name_from("bad \xFF name"), "Vornekal");
  EXPECT_EQ(constants::app_name_from("\xC3"), "Vornekal");
  // The first call has to come before setenv, or the comparison below would not show that the name
  // is cached.
  const std::string first = constants::APP_NAME();
  ::setenv("APP_NAME", (first + " changed").c_str(), 1);
  EXPECT_EQ(constants::APP_NAME(), first) << "read once";
  EXPECT_EQ(constants::MAIN_LABEL, "main");
  EXPECT_EQ(constants::INDEX, "index.html");
  EXPECT_EQ(constants::SESSION_ID(), constants::SESSION_ID());
  // A UUID's text has 32 hex digits and 4 hyphens. Index 14 is the version digit, after 8 digits,
  // a hyphen, 4 digits and a hyphen.
  EXPECT_EQ(constants::SESSION_ID().size(), 36u);
  EXPECT_EQ(constants::SESSION_ID()[14], '4');
}

}  // namespace
}  // namespace vk::app::testing
