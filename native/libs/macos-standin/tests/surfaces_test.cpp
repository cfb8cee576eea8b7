// The simulated framework surfaces and their drivers: displays and reconfiguration callbacks, key
// events through a tap on a run loop of its own thread, distributed notifications, the assessment
// session and accessibility.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "macos-standin/assessment.h"
#include "macos-standin/displays.h"
#include "macos-standin/event_tap.h"
#include "macos-standin/notifications.h"
#include "macos-standin/platform.h"
#include "macos-standin/tools.h"
#include "test-files/test_files.h"

namespace vk::macos_standin {
namespace {

// The simulated surfaces are shared by the whole process, so state is reset before each test and
// again after it, which also keeps it from tests outside this fixture.
class SurfacesTest : public ::testing::Test {
 protected:
  SurfacesTest() { reset(); }
  ~SurfacesTest() override { reset(); }
};

// The callback is registered with a null context pointer, so it needs a place at file level to
// record what it hears. The vector outlives a test and has to be cleared before use.
std::vector<std::pair<DisplayId, std::uint32_t>> changes;
void record_change(DisplayId id, std::uint32_t flags, void*) { changes.emplace_back(id, flags); }

TEST_F(SurfacesTest, DisplaysCaptureAndReportChanges) {
  auto& driver = simulated_displays();
  EXPECT_EQ(displays().screens(), (std::vector<Screen>{{1, "Built-in Retina Display"}}));
  EXPECT_EQ(displays().main_screen(), (Screen{1, "Built-in Retina Display"}));
  changes.clear();
  ASSERT_EQ(displays().register_reconfiguration_callback(record_change, nullptr), kCGErrorSuccess);
  // Each driver step reports twice for the display it touches: first 0x1, then the flags of the
  // change itself. Adding gives 0x110 and mirroring 0x400, which makes the four entries compared
  // below.
  driver.add_display({2, "Sidecar Display (AirPlay)"});
  driver.mirror(2);
  EXPECT_TRUE(displays().is_in_mirror_set(2));
  // Mirroring display 2 puts the built-in display in the set as well.
  EXPECT_TRUE(displays().is_in_mirror_set(1));
  EXPECT_EQ(changes, (std::vector<std::pair<DisplayId, std::uint32_t>>{{2, 0x1}, {2, 0x110}, {2, 0x1}, {2, 0x400}}));

  EXPECT_EQ(displays().capture(2), kCGErrorSuccess);
  // Display 9 was not added, so it cannot be captured. Releasing works the same way further down:
  // the second release of display 2 fails because it is no longer held.
  EXPECT_EQ(displays().capture(9), kCGErrorIllegalArgument);
  displays().set_presentation_options(0x13fa);
  EXPECT_EQ(driver.captured(), std::set<DisplayId>{2});
  EXPECT_EQ(driver.presentation_options(), 0x13fau);
  EXPECT_EQ(displays().release(2), kCGErrorSuccess);
  EXPECT_EQ(displays().release(2), kCGErrorIllegalArgument);
  ASSERT_EQ(displays().remove_reconfiguration_callback(record_change, nullptr), kCGErrorSuccess);
  EXPECT_EQ(displays().remove_reconfiguration_callback(record_change, nullptr), kCGErrorIllegalArgument);
  driver.remove_display(2);
  EXPECT_EQ(changes.size(), 4u) << "nothing heard after removal";
}

TEST_F(SurfacesTest, ATapOnItsOwnRunLoopSwallowsKeys) {
  std::shared_ptr<RunLoop> loop;
  std::promise<std::shared_ptr<RunLoop>> running;
  std::thread tap_thread([&] {
    // The callback swallows q (key code 12) with command held.
    auto tap = create_event_tap(1u << kCGEventKeyDown, [](KeyEvent& event) {
      if (event.keycode == 12 && (event.flags & 0x100000)) event.type = kCGEventNull;
    });
    auto source = create_run_loop_source(tap);
    add_source(RunLoop::current(), source);
    tap->enable(true);
    // The loop is handed over before run(), which keeps this thread until another one calls
    // stop().
    running.set_value(RunLoop::current());
    RunLoop::current()->run();
  });
  // Having the loop does not mean it is running yet. The wait on the next line holds back the
  // first post until the tap is active, as an earlier one would pass through untouched.
  loop = running.get_future().get();
  while (simulated_events().active_taps() == 0) std::this_thread::yield();

  // The additional 0x20000 bit must not matter, because the callback tests the command bit with a
  // mask and not the whole flags value.
  EXPECT_EQ(simulated_events().post({kCGEventKeyDown, 12, 0x100000 | 0x20000}).type, kCGEventNull);
  EXPECT_EQ(simulated_events().post({kCGEventKeyDown, 12, 0}).type, kCGEventKeyDown);
  EXPECT_EQ(simulated_events().post({kCGEventKeyUp, 12, 0x100000}).type, kCGEventKeyUp) << "not in the mask";
  // The result is the number of taps this call switched off: one now, and none when it is repeated
  // below.
  EXPECT_EQ(simulated_events().disable_taps(kCGEventTapDisabledByTimeout), 1u);
  EXPECT_EQ(simulated_events().active_taps(), 0u) << "a callback that does not enable it leaves it off";
  EXPECT_EQ(simulated_events().post({kCGEventKeyDown, 12, 0x100000}).type, kCGEventKeyDown);
  EXPECT_EQ(simulated_events().disable_taps(kCGEventTapDisabledByTimeout), 0u) << "only enabled taps";
  // stop() has to come before join(), or the join would wait for a loop that does not end.
  loop->stop();
  tap_thread.join();
  EXPECT_EQ(simulated_events().active_taps(), 0u);
  EXPECT_EQ(simulated_events().post({kCGEventKeyDown, 12, 0x100000}).type, kCGEventKeyDown) << "no loop runs";

  simulated_events().fail_tap_creation(true);
  EXPECT_EQ(create_event_tap(1u << kCGEventKeyDown, [](KeyEvent&) {}), nullptr);
  // Tap creation must work again before the next check, so that the null result there comes from
  // the source and not from the tap.
  simulated_events().fail_tap_creation(false);
  simulated_events().fail_source_creation(true);
  EXPECT_EQ(create_run_loop_source(create_event_tap(1u << kCGEventKeyDown, [](KeyEvent&) {})), nullptr);
}

// The second observer adds 100, so a total of 2 proves that it stayed silent and that both locks
// were reported, even though the screen was not unlocked in between. After the removal the total
// must not move.
TEST_F(SurfacesTest, ScreenLockNotifications) {
  int heard = 0;
  const auto id = distributed_notification_center().add_observer(kScreenIsLocked, [&] { ++heard; });
  distributed_notification_center().add_observer("com.apple.other", [&] { heard += 100; });
  distributed_notification_center().lock_screen();
  distributed_notification_center().lock_screen();
  EXPECT_EQ(heard, 2);
  distributed_notification_center().remove_observer(id);
  distributed_notification_center().lock_screen();
  EXPECT_EQ(heard, 2);
}

// Writes each callback down as text, so that one comparison covers the order, the number and the
// details of the calls.
struct RecordingDelegate final : AssessmentSessionDelegate {
  void did_begin() override { events.push_back("begin"); }
  void failed_to_begin(const NSErrorInfo& e) override {
    events.push_back("failed " + e.domain + " " + std::to_string(e.code));
  }
  void was_interrupted(const NSErrorInfo& e) override { events.push_back("interrupted " + e.localized_description); }
  void did_end() override { events.push_back("end"); }
  void did_update() override { events.push_back("update"); }
  std::vector<std::string> events;
};

// The second end() adds no event because the session is already over. fail_next_begin applies to a
// single begin(): the next one fails with "failed D -1" and the one after it succeeds. An
// interruption ends the session too, so the last end() is silent and six events remain.
TEST_F(SurfacesTest, AssessmentSessionTellsItsDelegate) {
  auto session = AssessmentSession::create();
  EXPECT_EQ(latest_assessment_session(), session);
  auto delegate = std::make_shared<RecordingDelegate>();
  session->set_delegate(delegate);
  session->begin();
  EXPECT_TRUE(session->is_active());
  session->update();
  session->end();
  session->end();
  session->fail_next_begin({"D", -1, "X"});
  session->begin();
  EXPECT_FALSE(session->is_active());
  session->begin();
  session->interrupt({"D", 2, "lost"});
  session->end();
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"begin", "update", "end", "failed D -1", "begin", "interrupted lost"}));
}

// The grant is the person's, kept in the state folder: it outlives a reset as it outlives the process.
TEST_F(SurfacesTest, AccessibilityFollowsTheStoredGrant) {
  test_files::TempDir dir;
  // Declared after the folder, so the driver is destroyed before it.
  ToolDriver tools(dir / "state");
  EXPECT_FALSE(is_process_trusted());
  grant_accessibility(true);
  EXPECT_TRUE(is_process_trusted());
  reset();
  EXPECT_TRUE(is_process_trusted());
  grant_accessibility(false);
  EXPECT_FALSE(is_process_trusted());
}

}  // namespace
}  // namespace vk::macos_standin
