// The four background watchers on a manual clock: the permission events every 3 s, the clipboard
// callbacks on a change of the in-memory pasteboard's text, and display capture and release on
// the main thread, with aborts reported to the notification endpoint.

#include <atomic>
#include <condition_variable>

#include "fixture.h"
#include "lockdown-lite-plugin/setup_component.h"
#include "lockdown-macos/display_configuration.h"
#include "lockdown-shared/display_configuration_channel.h"
#include "macos-standin/assessment.h"
#include "macos-standin/displays.h"
#include "macos-standin/pasteboard.h"
#include "macos-standin/privacy.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "tracing/debug.h"
#include "tracing/testing.h"

namespace vk::lockdown_lite_plugin {
namespace {

using shell::Json;
using namespace std::chrono_literals;

namespace channel = lockdown_shared::display_configuration_channel;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using macos_standin::ToolCall;

// Records the debug form of every request; while held, it answers none.
class HeldEndpoint : public lockdown_ipc::RequestHandler {
 public:
  asio::awaitable<std::expected<IpcReply, lockdown_ipc::IpcError>> handle_request(IpcRequest request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(tracing::debug_string(request));
    }
    while (held_) co_await runtime::sleep(1ms);
    co_return IpcReply::success();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::atomic<bool> held_ = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

class WatchersTest : public testing::Fixture {
 protected:
  WatchersTest() {
    build({});
    events_.listen(*app_, {kAccessibilityCheckEvent, kAutomationCheckEvent});
  }

  void start_watchers() {
    auto components = create_components(*app_, clock_);
    ASSERT_TRUE(components);
    components_ = std::move(*components);
  }

  // Until the periodic watchers (clipboard, accessibility, automation) wait for their next tick.
  void settle() {
    ASSERT_TRUE(wait_for([&] { return clock_.sleepers() >= 3; }, "the watchers waiting for their next tick"));
  }
  void advance(runtime::Clock::duration by) {
    settle();
    clock_.advance(by);
    settle();
  }

  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_.all())
      if (name == event) out.push_back(payload);
    return out;
  }

  // The answer to a capture, once the main thread has run it.
  std::optional<channel::CaptureOutcome> answer_of(runtime::OneshotReceiver<channel::CaptureOutcome>& reply,
                                                   std::string_view what) {
    std::optional<channel::CaptureOutcome> answer;
    EXPECT_TRUE(wait_for(
        [&] {
          if (auto got = reply.try_recv()) answer = std::move(*got);
          return answer.has_value();
        },
        what));
    return answer;
  }

  SetupComponents components_;
};

// Nothing granted at first; the grants made in the state folder, as the stand-in's settings window
// makes them, reach both checks at their next tick.
TEST_F(WatchersTest, PermissionsAreReportedEveryThreeSeconds) {
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, false));
  start_watchers();
  ASSERT_TRUE(wait_for([&] { return events_.all().size() >= 2; }, "the first checks"));
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::accessibility, true));
  advance(2900ms);
  EXPECT_EQ(events_.all().size(), 2u);
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  advance(100ms);
  advance(3s);
  EXPECT_EQ(payloads(kAccessibilityCheckEvent), (std::vector<std::string>{"false", "true", "true"}));
  EXPECT_EQ(payloads(kAutomationCheckEvent), (std::vector<std::string>{"false", "true", "true"}));
  const ToolCall probe{"osascript", {"-e", "tell application \"Finder\" to get properties of the desktop"}};
  EXPECT_EQ(tools_.calls(), (std::vector<ToolCall>{probe, probe, probe}));
}

// Completes once `opened` holds true.
asio::awaitable<void> until_open(runtime::WatchReceiver<bool> opened) {
  while (!opened.borrow_and_update()) {
    auto changed = co_await opened.changed();
    if (!changed) co_return;
  }
}

// The two checks wait for their start signal and probe nothing before it; then they run as ever.
TEST_F(WatchersTest, PermissionChecksBeginWithTheirStartSignal) {
  auto [open, opened] = runtime::watch(false);
  std::atomic<int> waiting = 0;
  auto components = create_components(*app_, clock_, [&waiting, opened] {
    ++waiting;
    return until_open(opened);
  });
  ASSERT_TRUE(components);
  components_ = std::move(*components);
  ASSERT_TRUE(wait_for([&] { return waiting == 2; }, "both checks waiting for their start"));
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(tools_.calls().empty());

  open.send(true);
  ASSERT_TRUE(wait_for([&] { return events_.all().size() >= 2; }, "the first checks"));
  EXPECT_EQ(tools_.calls().size(), 1u);
}

TEST_F(WatchersTest, ClipboardCallbacksRunWhenTheTextChanges) {
  std::atomic<int> runs = 0;
  auto counted = std::make_shared<const std::function<void(lockdown_shared::Clipboard&, const std::string&)>>(
      [&](lockdown_shared::Clipboard&, const std::string&) { ++runs; });
  ASSERT_TRUE(lockdown_shared::clipboard_callbacks::add_callback(counted));
  start_watchers();
  auto& pasteboard = macos_standin::in_memory_pasteboard();
  const struct {
    const char* step;
    std::function<void()> act;
    int runs;
  } steps[] = {
      {"a text appears", [&] { pasteboard.put_text("A"); }, 1},
      {"the same text stays", [] {}, 1},
      {"an image replaces it", [&] { pasteboard.put_image(); }, 1},
      {"the remembered text comes back", [&] { pasteboard.put_text("A"); }, 1},
      {"another text", [&] { pasteboard.put_text("B"); }, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    settle();
    step.act();
    advance(500ms);
    EXPECT_EQ(runs, step.runs);
  }
}

TEST_F(WatchersTest, DisplaysAreCapturedAndReleasedOnTheMainThread) {
  start_watchers();
  auto& displays = macos_standin::simulated_displays();
  displays.add_display({.id = 7, .localized_name = "Projector"});
  auto [capture, reply] = channel::Message::capture();
  ASSERT_TRUE(channel::get_sender().send(std::move(capture)));
  const auto answer = answer_of(reply, "the capture's answer");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(displays.captured(), (std::set<macos_standin::DisplayId>{7}));
  EXPECT_EQ(displays.presentation_options(), lockdown_macos::kCapturedPresentationOptions);

  ASSERT_TRUE(channel::get_sender().send(channel::Message::release()));
  EXPECT_TRUE(wait_for([&] { return displays.captured().empty() && displays.presentation_options() == 0; },
                       "the displays released"));
}

// A watcher stuck behind a slow report falls more than the channel holds behind: it skips what it
// missed, says so, and still answers the next capture.
TEST_F(WatchersTest, TheDisplayWatcherSurvivesFallingBehind) {
  tracing::testing::ScopedCapture capture_log;
  channel::set_operation_id(0);  // as in a process where no display operation has run
  start_watchers();
  auto endpoint = std::make_shared<HeldEndpoint>();
  endpoint->held_ = true;
  serve(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, endpoint);
  ASSERT_TRUE(channel::get_sender().send(channel::Message::abort("display configuration changed: 0x10")));
  ASSERT_TRUE(wait_for([&] { return endpoint->requests().size() == 1; }, "the abort report"));
  EXPECT_EQ(endpoint->requests()[0],
            "Notify(ExecutionResult { operation_id: 0, status: Error(\"display configuration changed: 0x10\") })");
  for (std::size_t i = 0; i < channel::kCapacity + 2; ++i)
    ASSERT_TRUE(channel::get_sender().send(channel::Message::release()));
  endpoint->held_ = false;

  auto [capture, reply] = channel::Message::capture();
  ASSERT_TRUE(channel::get_sender().send(std::move(capture)));
  const auto answer = answer_of(reply, "the capture's answer after falling behind");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->has_value()) << answer->error();
  const auto events = capture_log.events();
  const auto warning = std::ranges::find_if(
      events, [](const auto& event) { return event.message == "display watcher fell behind and skipped messages"; });
  ASSERT_NE(warning, events.end());
  EXPECT_TRUE(warning->field("skipped"));
}

}  // namespace
}  // namespace vk::lockdown_lite_plugin
