// Display capture and release on the stand-in displays, the Abort messages of mirroring, Sidecar
// and later changes, and the debug form of the change flags.
#include "lockdown-macos/display_configuration.h"

#include <gtest/gtest.h>

#include "macos-standin/platform.h"
#include "tracing/testing.h"

namespace vk::lockdown_macos {
namespace {

namespace channel = lockdown_shared::display_configuration_channel;
using tracing::testing::ScopedCapture;

// Compares whole messages, not parts of them. The events are held in a local because both
// iterators have to come from the same list.
std::size_t count(const ScopedCapture& capture, std::string_view message) {
  const auto events = capture.events();
  return std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.message == message; });
}

// The reasons of the Abort messages waiting on `watcher`.
std::vector<std::string> aborts(runtime::BroadcastReceiver<channel::Message>& watcher) {
  std::vector<std::string> reasons;
  // Empties the receiver, so a second call returns just what was sent since the first. The tests
  // rely on this to tell the messages of one step from those of the next.
  while (auto message = watcher.try_recv()) {
    // An ASSERT can't stand here, since it returns without a value and this function returns a
    // vector.
    EXPECT_EQ(message->kind, channel::Message::Kind::Abort);
    reasons.push_back(message->reason);
  }
  return reasons;
}

class DisplayConfigurationTest : public ::testing::Test {
 protected:
  // The simulated displays are shared by the whole process, so what a test adds, mirrors or
  // captures has to be undone before the next one. The reset runs while `watcher_` still exists,
  // as members are destroyed after this body.
  ~DisplayConfigurationTest() override { macos_standin::reset(); }
  macos_standin::SimulatedDisplays& displays_ = macos_standin::simulated_displays();
  // Taken before the test body runs, so a receiver exists when `capture` sends its first message.
  // With none, the send fails, as the last test shows.
  runtime::BroadcastReceiver<channel::Message> watcher_ = channel::get_receiver();
};

// Bits without a name are dropped when a named one is set: 0x1040 shows just the name of 0x1000.
// If no bit has a name, the whole number is shown, as for 0xC0. In 0x1fff eleven of the thirteen
// bits have names; 0x40 and 0x80 don't.
TEST(DisplayFlagsDebugTest, NamesTheSetBitsOrShowsTheNumber) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0x110, "CGDisplayChangeSummaryFlags(AddFlag | EnabledFlag)"},
      {0x40, "CGDisplayChangeSummaryFlags(0x40)"},
      {0xC0, "CGDisplayChangeSummaryFlags(0xC0)"},
      {0x1040, "CGDisplayChangeSummaryFlags(DesktopShapeChangedFlag)"},
      {0x0, "CGDisplayChangeSummaryFlags(0x0)"},
      {0x1fff,
       "CGDisplayChangeSummaryFlags(BeginConfigurationFlag | MovedFlag | SetMainFlag | SetModeFlag | AddFlag | "
       "RemoveFlag | EnabledFlag | DisabledFlag | MirrorFlag | UnMirrorFlag | DesktopShapeChangedFlag)"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(tracing::debug_string(DisplayFlagsDebug{flags}), text);
}

TEST_F(DisplayConfigurationTest, WithOneDisplayNothingIsCapturedButTheOptionsAndTheWatchAreSet) {
  ScopedCapture capture;
  ASSERT_TRUE(Display::capture());
  EXPECT_TRUE(displays_.captured().empty());
  EXPECT_EQ(displays_.presentation_options(), 0x13fau);
  // The callback is registered even with nothing captured, so a display plugged in later is still
  // noticed.
  EXPECT_EQ(displays_.callbacks(), 1u);
  EXPECT_EQ(count(capture, "Displays captured successfully."), 1u);
  EXPECT_TRUE(aborts(watcher_).empty());
  // Has to undo both effects of the capture, the options and the callback, although no display was
  // held.
  Display::release();
  EXPECT_EQ(displays_.presentation_options(), 0u);
  EXPECT_EQ(displays_.callbacks(), 0u);
}

// Two displays are mirrored, yet a single mirroring message is expected, ahead of the Sidecar one.
// Neither finding makes `capture` fail: displays 2, 3 and 4 are all taken, while the main display
// 1 is not.
TEST_F(DisplayConfigurationTest, MirroringAndSidecarEachAbortOnceAndTheCaptureGoesOn) {
  displays_.add_display({2, "DELL U2720Q"});
  displays_.add_display({3, "LG UltraFine"});
  // Nothing but its name sets this display apart from the other two, so the name is what the
  // detection goes by.
  displays_.add_display({4, "Sidecar Display (AirPlay)"});
  displays_.mirror(2);
  displays_.mirror(3);
  ASSERT_TRUE(Display::capture());
  EXPECT_EQ(aborts(watcher_), (std::vector<std::string>{"display in mirror set found", "sidecar display found"}));
  EXPECT_EQ(displays_.captured(), (std::set<DisplayId>{2, 3, 4}));
  Display::release();
  EXPECT_TRUE(displays_.captured().empty());
}

TEST_F(DisplayConfigurationTest, AChangeWhileCapturedAbortsAndTheNoticeBeforeItDoesNot) {
  ASSERT_TRUE(Display::capture());
  // Bit 0x1 marks the notice sent before a change. With 0x3 a second flag is set beside it, and
  // the notice still must not abort.
  Display::display_callback(1, 0x1, nullptr);
  Display::display_callback(1, 0x3, nullptr);
  EXPECT_TRUE(aborts(watcher_).empty());
  displays_.add_display({2, "DELL U2720Q"});  // the begin notice, then the change itself
  const auto reasons = aborts(watcher_);
  // `add_display` calls back twice, and one message is the proof that its begin notice was passed
  // over.
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_TRUE(reasons[0].starts_with("display configuration changed: CGDisplayChangeSummaryFlags(")) << reasons[0];
  Display::release();
  // The callback is gone after the release, so this change must leave the receiver empty.
  displays_.remove_display(2);
  EXPECT_TRUE(aborts(watcher_).empty()) << "released: changes are no longer watched";
}

TEST_F(DisplayConfigurationTest, AReleaseWithoutCaptureLogsEachErrorAndStillSucceeds) {
  // Gives the release a second display that was never captured, so that releasing it fails.
  displays_.add_display({2, "DELL U2720Q"});
  ScopedCapture capture;
  Display::release();
  EXPECT_EQ(displays_.presentation_options(), 0u);
  EXPECT_EQ(count(capture, "macOS CoreGraphics error"), 2u) << "the release of display 2 and the callback's removal";
  const auto events = capture.events();
  const auto error = std::find_if(events.begin(), events.end(),
                                  [](const auto& event) { return event.message == "macOS CoreGraphics error"; });
  // `error` is dereferenced below, so the test has to end here if no such event was logged.
  ASSERT_NE(error, events.end());
  EXPECT_EQ(error->field("err"), "CGError(1001)");
  EXPECT_TRUE(error->field("location").value_or("").find("display_configuration.cpp:") != std::string::npos);
  // Success is logged in spite of the two errors: a release goes through its remaining steps and
  // doesn't stop at the first failure.
  EXPECT_EQ(count(capture, "Displays released successfully."), 1u);
}

TEST_F(DisplayConfigurationTest, WithoutAMainScreenTheCaptureFailsWithoutClaimingSuccess) {
  // Display 1 is the one present from the start and serves as the main screen.
  displays_.remove_display(1);
  ScopedCapture capture;
  const auto captured = Display::capture();
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error(), "no main screen");
  EXPECT_EQ(count(capture, "Displays captured successfully."), 0u);
  // A failed capture must not leave a callback behind, as the caller has no reason to release it.
  EXPECT_EQ(displays_.callbacks(), 0u);
}

// Moving `watcher_` into a local of an inner block destroys the receiver at the closing brace, so
// the channel has no listener for the rest of the test.
TEST_F(DisplayConfigurationTest, AnAbortWithoutAWatcherIsOnlyLogged) {
  { auto gone = std::move(watcher_); }
  ScopedCapture capture;
  Display::send_abort_message("sidecar display found");
  // Flag 0x10 comes without the begin bit, so the callback tries to send. This failure has to
  // carry the callback's span, while the direct call above logs outside of any span.
  Display::display_callback(1, 0x10, nullptr);
  std::vector<std::vector<std::string>> spans;
  for (const auto& event : capture.events()) {
    if (event.message == "send on display configuration channel failed") spans.push_back(event.span_names());
  }
  // The callback's own failure is logged inside its span.
  EXPECT_EQ(spans, (std::vector<std::vector<std::string>>{{}, {"display_callback"}}));
}

}  // namespace
}  // namespace vk::lockdown_macos
