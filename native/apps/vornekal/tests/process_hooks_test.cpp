/*
 * Checks what the application logs when a task panics and when the program is launched a second
 * time. Some tests call panic_payload, loggable_argument or LaunchLog directly; the others start
 * the application through AppFixture and run a real helper process that hands its arguments to the
 * running instance. A launch's arguments and links then appear in redacted form in a launch line
 * and a deep-link line, while a page fetches the newest link through a command. A ScopedCapture
 * has to exist before the action whose events it should hold, and the fixture's event loop has to
 * be pumped before the results that depend on it are read.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "app_fixture.h"
#include "process_hooks.h"
#include "runtime/process.h"
#include "shell/paths.h"
#include "shell/url_text.h"
#include "tracing/testing.h"
#include "url.h"

namespace vk::app::testing {
namespace {

using shell::Json;

TEST(PanicPayload, IsTheErrorsTextOrAFixedText) {
  // The first member wins whenever it holds a value, even an empty one: an error with empty text
  // gives "" and not the fixed text, which is left for the case where both members are unset.
  EXPECT_EQ(panic_payload({std::string("index 7 out of range"), std::nullopt}), "index 7 out of range");
  EXPECT_EQ(panic_payload({std::string(), std::nullopt}), "");
  EXPECT_EQ(panic_payload({std::nullopt, std::nullopt}), "Unknown panic payload");
}

using PanicHookTest = AppFixture;

TEST_F(PanicHookTest, LogsACrashAndStartsAnUploadWhileTheApplicationRunsOn) {
  tracing::testing::ScopedCapture capture;
  start();
  // Each crash starts its own upload: the first one fails, the second succeeds without a trace.
  const auto uploads = std::make_shared<std::atomic<int>>(0);
  // The counter is shared because the hook keeps its own copy of this callable, which may still
  // run on another thread after this scope has moved on.
  install_panic_hook([uploads]() -> asio::awaitable<std::expected<void, std::string>> {
    // fetch_add returns the value before the addition, so the upload that sees 0 is refused and
    // the later one, seeing 1, succeeds, whichever thread each runs on.
    if (uploads->fetch_add(1) == 0) co_return std::unexpected(std::string("upload refused"));
    co_return std::expected<void, std::string>{};
  });
  // The number is a parameter and not a capture, so it lives in the coroutine's own frame. The
  // co_return after the panic is what makes this a coroutine: the panic is raised when a runtime
  // runs the task, not when crashed(n) is called here.
  const auto crashed = [](int n) -> asio::awaitable<void> {
    runtime::panic("formatted " + std::to_string(n));
    co_return;
  };
  // One on the application runtime, one on the shell's, where asynchronous commands run.
  auto first = runtime_.spawn(crashed(1));
  // Joining waits for the first task to end and reports its panic as a failed result, so the crash
  // reaches neither this thread nor the test.
  EXPECT_FALSE(runtime_.block_on(first.join()));
  app_->spawn(crashed(2));

  const auto failures = [&] {
    std::vector<std::string> errors;
    for (const auto& event : capture.events())
      if (event.message == "stream client log failed") errors.push_back(*event.field("error"));
    return errors;
  };
  // Both conditions are needed: the counter goes up at the start of an upload, before its result
  // is returned, so a count of 2 alone could be seen before the refusal has been logged.
  EXPECT_TRUE(backend_->pump_until([&] { return *uploads == 2 && !failures().empty(); }));
  EXPECT_EQ(failures(), std::vector<std::string>{"upload refused"});
  install_panic_hook();
  std::vector<std::string> payloads;
  for (const auto& event : capture.events()) {
    // Only this test's own crashes: a start-up against unreachable backends can add its own.
    if (!event.message.starts_with("Panicked: ") || !event.field("payload").value_or("").starts_with("formatted "))
      continue;
    EXPECT_EQ(event.level, tracing::Level::error);
    EXPECT_EQ(event.target, "app_lib");
    EXPECT_EQ(event.field("exit_code"), "crash");
    // The message names the source file in which the panic was raised, which for these two crashes
    // is this one.
    EXPECT_NE(event.message.find("process_hooks_test.cpp"), std::string::npos) << event.message;
    payloads.push_back(*event.field("payload"));
  }
  // Sorting keeps the comparison independent of the order in which the two runtimes' crashes were
  // logged.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"formatted 1", "formatted 2"}));
  EXPECT_EQ(call("set_clipboard_text"), "ok: null") << "the application runs on";
}

TEST(SecondInstance, LogsTheLaunchAndNothingElse) {
  tracing::testing::ScopedCapture capture;
  LaunchLog().second_instance({"/usr/bin/vornekal", "qz://exam/42"}, "/home/student");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "attempted to launch another instance of this app");
  EXPECT_EQ(events[0].level, tracing::Level::info);
  // The program path counts as an argument too. It is not a URL, so only its length is kept:
  // "/usr/bin/" is 9 bytes and "vornekal" 8, which makes 17.
  EXPECT_EQ(events[0].field("argv"), R"(["<not a URL, 17 bytes>", "qz://exam/42"])");
  EXPECT_EQ(events[0].field("cwd"), "/home/student");
}

// A launch's arguments may carry a password or a login token, in a link that parses or not.
TEST(SecondInstance, LogsOfEachArgumentOnlyWhatIsSafe) {
  const std::string long_path(5000, 'p');
  const std::pair<std::string, std::string> cases[] = {
      {"qz://exam/1?token=abc", "qz://exam/1?token=<redacted>"},
      {"qz://student:pw@exam/1?token=abc#part", "qz://<redacted>@exam/1?token=<redacted>#<redacted>"},
      {"vornekal://:pw@exam", "vornekal://<redacted>@exam"},
      {"qz://student:pw@[exam/1", "<qz: URL that does not parse, 23 bytes>"},
      {"QZ://student:pw@exam:99999/", "<qz: URL that does not parse, 27 bytes>"},
      {"--token=abc", "<not a URL, 11 bytes>"},
      {"--x=1?y=2", "<not a URL, 9 bytes>"},
      {"qz://exam/" + long_path, "qz://exam/" + long_path.substr(0, 1024 - 10) + "… (5010 bytes)"},
  };
  for (const auto& [argument, logged] : cases) EXPECT_EQ(loggable_argument(argument), logged) << argument;
}

// Any program of the user can launch the application without end: ten lines a minute of each kind.
TEST(SecondInstance, ManyLaunchesLeaveABoundedLog) {
  tracing::testing::ScopedCapture capture;
  LaunchLog log;
  for (std::uint32_t i = 0; i < 500; ++i) {
    log.second_instance({"app", "qz://exam/" + std::to_string(i)}, "/");
    log.deep_link(i, Json::array({"qz://exam/" + std::to_string(i)}));
  }
  for (const char* message : {"attempted to launch another instance of this app", "received deep link"}) {
    const auto lines = std::ranges::count(capture.events(), message, &tracing::testing::CapturedEvent::message);
    // The lower bound shows that each kind has its own allowance: if the alternating calls shared
    // one allowance of ten, each kind would get about five lines.
    EXPECT_GE(lines, 10) << message;
    EXPECT_LE(lines, 12) << message << ": a count line a minute at most besides";
  }
}

using SecondLaunchTest = AppFixture;

TEST_F(SecondLaunchTest, IsHandedToTheRunningInstanceAndLogged) {
  tracing::testing::ScopedCapture capture;
  start();
  // The helper has ended by the time its status is read, and the event loop is not pumped
  // meanwhile, so the hand-over has to be answered without the main loop's help.
  const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, "--exam", "qz://exam/42"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 0) << second->err;
  const auto logged = [&]() -> std::optional<tracing::testing::CapturedEvent> {
    for (const auto& event : capture.events())
      if (event.message == "attempted to launch another instance of this app") return event;
    return std::nullopt;
  };
  ASSERT_TRUE(backend_->pump_until([&] { return logged().has_value(); }));
  // The helper's path depends on the build directory, so its length is computed; "--exam" is
  // always 6 bytes.
  EXPECT_EQ(logged()->field("argv"), "[\"<not a URL, " +
                                         std::to_string(std::string_view(VK_SECOND_LAUNCH_HELPER).size()) +
                                         R"( bytes>", "<not a URL, 6 bytes>", "qz://exam/42"])");
  // The helper is started without a directory of its own and inherits this process's, which is
  // what it hands over.
  EXPECT_EQ(logged()->field("cwd"), std::filesystem::current_path().string());
  EXPECT_EQ(backend_->headless_window("main")->is_closed(), false);
}

// Local programs that open connections to the guard's socket and send nothing, more of them than
// it serves at once, keep no real second launch (and its deep link) out.
TEST_F(SecondLaunchTest, IdleConnectionsKeepNoRealSecondLaunchOut) {
  tracing::testing::ScopedCapture capture;
  start();
  const auto socket = *shell::app_dir(app_->info(), shell::AppDir::Runtime) / "instance.sock";
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes no terminating zero. The address was zero-initialized and at most all but the
    // last byte is filled, so the path stays terminated.
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // These sockets block, so when the listener's queue is full, connect waits until the guard
    // accepts a connection.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    idle.push_back(fd);
  }
  const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, "qz://exam/9"}});
  // The idle connections stay open for the helper's whole run, which is the situation under test,
  // and are closed before the assertions so that a failed one does not leave them open.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status.code, 0) << second->err;
  const auto heard = [&] {
    for (const auto& event : capture.events())
      if (event.message == "received deep link" && event.field("urls") == R"(["qz://exam/9"])") return true;
    return false;
  };
  EXPECT_TRUE(backend_->pump_until(heard)) << "waited for the deep link";
}

// The launches are logged in order; of their links the pages hear of the first and take the
// newest, as they do of any launches that come faster than they take them.
TEST_F(SecondLaunchTest, LaunchesInTheFirstInstantAreDeliveredOnceTheHandlersExistInOrder) {
  tracing::testing::ScopedCapture capture;
  build();  // the guard listens from here on; the logger and the deep-link listener come later
  const std::vector<std::string> links = {"vornekal://open?exam=1", "qz://exam/2"};
  for (const auto& link : links) {
    const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, link}});
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status.code, 0) << second->err;
  }
  backend_->pump();  // what the event loop runs before it gets to the setup step
  ASSERT_TRUE(app_->start());
  // The named field must be present on every event with this message, because its optional value
  // is dereferenced without a check.
  const auto lines = [&](std::string_view message, std::string_view field) {
    std::vector<std::string> found;
    for (const auto& event : capture.events())
      if (event.message == message) found.push_back(*event.field(field));
    return found;
  };
  const std::string_view launched = "attempted to launch another instance of this app";
  ASSERT_TRUE(backend_->pump_until([&] { return lines(launched, "argv").size() == 2; }));
  EXPECT_NE(lines(launched, "argv")[0].find("vornekal://open?exam=<redacted>"), std::string::npos);
  EXPECT_NE(lines(launched, "argv")[1].find("qz://exam/2"), std::string::npos);
  // No page fetches a link between the two launches, so only the first is announced. The second
  // replaces it silently and is what get_current returns below.
  EXPECT_EQ(lines("received deep link", "urls"), std::vector<std::string>{R"(["vornekal://open?exam=<redacted>"])"});
  EXPECT_EQ(call("plugin:deep-link|get_current"), R"(ok: ["qz://exam/2"])");
}

// The event log is uploaded: a login token in a deep link, in its user info, query or fragment,
// must not be in it, neither from the hand-over of the second launch nor from the deep-link event.
TEST_F(SecondLaunchTest, ADeepLinkTokenNeverReachesTheLog) {
  // In the second link the question mark comes after the "#", so it belongs to the fragment and
  // not to the query. The value is still redacted there, while the name "token" stays readable.
  const struct {
    const char* link;
    const char* logged;
  } cases[] = {
      {"qz://student:pa55word@exam/1?token=s3cr3t&user=42", "qz://<redacted>@exam/1?token=<redacted>&user=<redacted>"},
      {"qz://exam/1#?token=s3cr3t", "qz://exam/1#?token=<redacted>"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // A new capture for each link keeps the first link's deep-link event from ending the wait for
    // the second one.
    tracing::testing::ScopedCapture capture;
    const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, c.link}});
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status.code, 0) << second->err;
    const auto heard = [&] {
      for (const auto& event : capture.events())
        if (event.message == "received deep link") return true;
      return false;
    };
    // The checks below look for the absence of secrets and would pass on an empty log, so the
    // event has to have arrived first.
    ASSERT_TRUE(backend_->pump_until(heard)) << "waited for the deep-link event";
    // The page takes the launch, so that the next one is told of.
    EXPECT_NE(call("plugin:deep-link|get_current"), "no answer");
    for (const auto& event : capture.events()) {
      // Both secrets are searched for in the message and all fields of every captured event, not
      // just in the two launch messages, so a leak through any other log line fails as well.
      for (const std::string secret : {"s3cr3t", "pa55word"}) {
        EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
        for (const auto& field : event.fields) EXPECT_EQ(field.value.find(secret), std::string::npos) << field.value;
      }
      if (event.message == "received deep link") {
        EXPECT_EQ(event.field("urls"), std::string(R"([")") + c.logged + R"("])");
      }
      if (event.message == "attempted to launch another instance of this app") {
        EXPECT_EQ(event.field("argv"), "[\"<not a URL, " +
                                           std::to_string(std::string_view(VK_SECOND_LAUNCH_HELPER).size()) +
                                           R"( bytes>", ")" + c.logged + R"("])");
      }
    }
  }
}

TEST_F(SecondLaunchTest, AnOversizedLaunchIsRefusedAndSaysWhyOnBothSides) {
  tracing::testing::ScopedCapture capture;
  start();
  // No single argument may exceed 128 KiB; nine of 120,000 bytes take more than 1 MiB together.
  std::vector<std::string> argv{VK_SECOND_LAUNCH_HELPER};
  // Nine arguments make 1,080,000 bytes, just over the 1,048,576 of 1 MiB; eight would make
  // 960,000 and stay below it.
  for (int i = 0; i < 9; ++i) argv.push_back(std::string(120'000, 'a' + i));
  const auto second = runtime::run({.argv = argv});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 101);
  EXPECT_NE(second->err.find("Vornekal: this launch could not be handed to the running instance: it refused: the "
                             "launch takes "),
            std::string::npos)
      << second->err;
  bool warned = false;
  for (const auto& event : capture.events())
    warned |= event.message == "refused a launch hand-over that is too large" && event.level == tracing::Level::warn;
  EXPECT_TRUE(warned);
  for (const auto& event : capture.events())
    EXPECT_NE(event.message, "attempted to launch another instance of this app");
}

// The payload is JSON text that the test parses, and the flag tells whether it leaves exactly one
// log line or none.
struct DeepLinkCase {
  const char* payload;
  bool logged;
};

class DeepLink : public ::testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLink, LogsOnlyArraysOfUrls) {
  tracing::testing::ScopedCapture capture;
  LaunchLog().deep_link(7, Json::parse(GetParam().payload));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), GetParam().logged ? 1u : 0u);
  if (GetParam().logged) {
    EXPECT_EQ(events[0].message, "received deep link");
    EXPECT_EQ(events[0].field("event_id"), "7");
    // The expected text goes through redact_query as well, because the log does not show query
    // values as they were sent. For the empty array this loop checks nothing, leaving only the
    // message and the event id.
    for (const auto& url : Json::parse(GetParam().payload))
      EXPECT_NE(events[0].field("urls")->find(shell::redact_query(url.get<std::string>())), std::string::npos);
  }
}

// One bad element, be it a string that is no URL or a number, drops the whole event, including its
// valid links. An empty array still counts as a list of URLs and is logged.
INSTANTIATE_TEST_SUITE_P(Handlers, DeepLink,
                         ::testing::Values(DeepLinkCase{R"(["vornekal://open?region=EU", "qz://exam/42"])", true},
                                           DeepLinkCase{R"(["vornekal://open"])", true}, DeepLinkCase{"[]", true},
                                           DeepLinkCase{R"(["vornekal://open", "not a url"])", false},
                                           DeepLinkCase{R"(["vornekal://open", 42])", false},
                                           DeepLinkCase{R"("vornekal://open")", false},
                                           DeepLinkCase{R"({"url":"vornekal://open"})", false},
                                           DeepLinkCase{"null", false}));

using DeepLinkListenerTest = AppFixture;

TEST_F(DeepLinkListenerTest, HearsTheDeepLinkEventAfterSetup) {
  tracing::testing::ScopedCapture capture;
  start();
  ASSERT_TRUE(app_->emit("deep-link://new-url", Json::array({"vornekal://open?token=x"})));
  // A single pump has to be enough here: the event must reach the listener that start()
  // registered, and be logged, within this one call.
  backend_->pump();
  bool heard = false;
  for (const auto& event : capture.events()) heard |= event.message == "received deep link";
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace vk::app::testing
