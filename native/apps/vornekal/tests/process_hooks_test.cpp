#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app_fixture.h"
#include "process_hooks.h"
#include "runtime/process.h"
#include "tracing/testing.h"
#include "url.h"

namespace vk::app::testing {
namespace {

using shell::Json;

TEST(PanicPayload, IsTheErrorsTextOrAFixedText) {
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
  install_panic_hook([uploads]() -> asio::awaitable<std::expected<void, std::string>> {
    if (uploads->fetch_add(1) == 0) co_return std::unexpected(std::string("upload refused"));
    co_return std::expected<void, std::string>{};
  });
  const auto crashed = [](int n) -> asio::awaitable<void> {
    runtime::panic("formatted " + std::to_string(n));
    co_return;
  };
  // One on the application runtime, one on the shell's, where asynchronous commands run.
  auto first = runtime_.spawn(crashed(1));
  EXPECT_FALSE(runtime_.block_on(first.join()));
  app_->spawn(crashed(2));

  const auto failures = [&] {
    std::vector<std::string> errors;
    for (const auto& event : capture.events())
      if (event.message == "stream client log failed") errors.push_back(*event.field("error"));
    return errors;
  };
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
    EXPECT_NE(event.message.find("process_hooks_test.cpp"), std::string::npos) << event.message;
    payloads.push_back(*event.field("payload"));
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"formatted 1", "formatted 2"}));
  EXPECT_EQ(call("set_clipboard_text"), "ok: null") << "the application runs on";
}

TEST(SecondInstance, LogsTheLaunchAndNothingElse) {
  tracing::testing::ScopedCapture capture;
  on_second_instance({"/usr/bin/vornekal", "--exam", "42"}, "/home/student");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "attempted to launch another instance of this app");
  EXPECT_EQ(events[0].level, tracing::Level::info);
  EXPECT_EQ(events[0].field("argv"), R"(["/usr/bin/vornekal", "--exam", "42"])");
  EXPECT_EQ(events[0].field("cwd"), "/home/student");
}

TEST(SecondInstance, LogsLinksWithoutTheirQueryValues) {
  tracing::testing::ScopedCapture capture;
  on_second_instance({"/usr/bin/vornekal", "qz://exam/1?token=abc", "--x=1?y=2"}, "/home/student");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("argv"), R"(["/usr/bin/vornekal", "qz://exam/1?token=<redacted>", "--x=1?y=2"])");
}

using SecondLaunchTest = AppFixture;

TEST_F(SecondLaunchTest, IsHandedToTheRunningInstanceAndLogged) {
  tracing::testing::ScopedCapture capture;
  start();
  const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, "--exam", "42"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 0) << second->err;
  const auto logged = [&]() -> std::optional<tracing::testing::CapturedEvent> {
    for (const auto& event : capture.events())
      if (event.message == "attempted to launch another instance of this app") return event;
    return std::nullopt;
  };
  ASSERT_TRUE(backend_->pump_until([&] { return logged().has_value(); }));
  EXPECT_EQ(logged()->field("argv"), R"([")" VK_SECOND_LAUNCH_HELPER R"(", "--exam", "42"])");
  EXPECT_EQ(logged()->field("cwd"), std::filesystem::current_path().string());
  EXPECT_EQ(backend_->headless_window("main")->is_closed(), false);
}

TEST_F(SecondLaunchTest, LaunchesInTheFirstInstantAreDeliveredOnceTheHandlersExistInOrder) {
  tracing::testing::ScopedCapture capture;
  build();  // the guard listens from here on; the logger and the deep-link listener come later
  for (const char* link : {"vornekal://open?exam=1", "qz://exam/2"}) {
    const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, link}});
    ASSERT_TRUE(second);
    ASSERT_EQ(second->status.code, 0) << second->err;
  }
  backend_->pump();  // what the event loop runs before it gets to the setup step
  ASSERT_TRUE(app_->start());
  std::vector<std::string> heard;
  const auto deep_links = [&] {
    heard.clear();
    for (const auto& event : capture.events())
      if (event.message == "received deep link") heard.push_back(*event.field("urls"));
    return heard.size() == 2;
  };
  ASSERT_TRUE(backend_->pump_until(deep_links));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["vornekal://open?exam=<redacted>"])", R"(["qz://exam/2"])"}));
}

// The event log is uploaded: a login token in a deep link must not be in it, neither from the
// hand-over of the second launch nor from the deep-link event.
TEST_F(SecondLaunchTest, ADeepLinkTokenNeverReachesTheLog) {
  tracing::testing::ScopedCapture capture;
  start();
  const auto second = runtime::run({.argv = {VK_SECOND_LAUNCH_HELPER, "qz://exam/1?token=s3cr3t&user=42"}});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status.code, 0) << second->err;
  const auto heard = [&] {
    for (const auto& event : capture.events())
      if (event.message == "received deep link") return true;
    return false;
  };
  ASSERT_TRUE(backend_->pump_until(heard)) << "waited for the deep-link event";
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find("s3cr3t"), std::string::npos) << event.message;
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("s3cr3t"), std::string::npos) << field.value;
    if (event.message == "received deep link") {
      EXPECT_EQ(event.field("urls"), R"(["qz://exam/1?token=<redacted>&user=<redacted>"])");
    }
  }
}

TEST_F(SecondLaunchTest, AnOversizedLaunchIsRefusedAndSaysWhyOnBothSides) {
  tracing::testing::ScopedCapture capture;
  start();
  // No single argument may exceed 128 KiB; nine of 120,000 bytes take more than 1 MiB together.
  std::vector<std::string> argv{VK_SECOND_LAUNCH_HELPER};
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

struct DeepLinkCase {
  const char* payload;
  bool logged;
};

class DeepLink : public ::testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLink, LogsOnlyArraysOfUrls) {
  tracing::testing::ScopedCapture capture;
  on_deep_link(7, Json::parse(GetParam().payload));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), GetParam().logged ? 1u : 0u);
  if (GetParam().logged) {
    EXPECT_EQ(events[0].message, "received deep link");
    EXPECT_EQ(events[0].field("event_id"), "7");
    for (const auto& url : Json::parse(GetParam().payload))
      EXPECT_NE(events[0].field("urls")->find(redact_query(url.get<std::string>())), std::string::npos);
  }
}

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
  backend_->pump();
  bool heard = false;
  for (const auto& event : capture.events()) heard |= event.message == "received deep link";
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace vk::app::testing
