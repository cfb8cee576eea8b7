// The hotkey blocker: converting hotkey texts, and a real tap thread on the stand-in keyboard that
// swallows exactly the configured combinations.
#include "lockdown-macos/hotkey_blocker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "macos-standin/platform.h"
#include "runtime/runtime.h"

namespace vk::lockdown_macos {
namespace {

using macos_standin::kCGEventKeyDown;
using macos_standin::kCGEventNull;
using macos_standin::KeyEvent;

// Modifier bits as they stand in an event's flags; they can be combined with `|`. Caps Lock
// appears in no configured hotkey and serves as an extra modifier in the tap test.
constexpr std::uint64_t kCmd = 0x100000, kOpt = 0x80000, kShift = 0x20000, kCapsLock = 0x10000;

struct ConvertCase {
  std::vector<std::string> hotkeys;
  std::expected<std::vector<EventKey>, std::string> expected;  // the keys, or the error's message
};

// Case doesn't matter, and duplicate hotkeys stay in the list. Of several plain keys the last one
// wins, so "q+w" becomes key 13 without modifiers. A modifier named twice sets its bit once. A
// hotkey of modifiers alone is an error, as a tap needs a key code to match.
TEST(HotkeyConversion, KeysFlagsAndErrors) {
  // Error texts quote either the hotkey as written ("Cmd+Shift") or the lower-cased part that
  // wasn't found ("ä" for "Ä"). Spaces aren't trimmed, so "cmd + q" fails on "cmd " with its
  // blank. One bad hotkey fails the whole list, as with "cmd+q" followed by "command+q".
  const std::vector<ConvertCase> cases = {
      {{"CMD+Q", "cmd+q"}, std::vector<EventKey>{{12, kCmd}, {12, kCmd}}},
      {{"q+w"}, std::vector<EventKey>{{13, 0}}},
      {{"cmd+shift+opt+q", "cmd+cmd+tab", "ctrl+esc"},
       std::vector<EventKey>{{12, kCmd | kShift | kOpt}, {48, kCmd}, {53, 0x40000}}},
      {{}, std::vector<EventKey>{}},
      {{"cmd"}, std::unexpected(std::string("There is no keycode in hotkey cmd"))},
      {{"Cmd+Shift"}, std::unexpected(std::string("There is no keycode in hotkey Cmd+Shift"))},
      {{"cmd+1"}, std::unexpected(std::string("Failed to find key 1 in EVENT_KEYS_MAP"))},
      {{"cmd + q"}, std::unexpected(std::string("Failed to find key cmd  in EVENT_KEYS_MAP"))},
      {{""}, std::unexpected(std::string("Failed to find key  in EVENT_KEYS_MAP"))},
      {{"cmd+q", "command+q"}, std::unexpected(std::string("Failed to find key command in EVENT_KEYS_MAP"))},
      {{"CMD+Ä"}, std::unexpected(std::string("Failed to find key ä in EVENT_KEYS_MAP"))},
  };
  for (const auto& c : cases) {
    // The empty list is one of the cases and has no first element to name it by.
    SCOPED_TRACE(c.hotkeys.empty() ? "(none)" : c.hotkeys[0]);
    const auto converted = HotkeyBlocker::convert_hotkeys_to_event_keys(c.hotkeys);
    if (c.expected) {
      ASSERT_TRUE(converted) << converted.error().message();
      EXPECT_EQ(*converted, *c.expected);
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().message(), c.expected.error());
    }
  }
}

class HotkeyTapTest : public ::testing::Test {
 protected:
  ~HotkeyTapTest() override {
    blocker_.reset();
    wait_for_taps(0);
    macos_standin::reset();
  }
  // Runs the coroutine to its end and hands back its result. The lambda captures by reference, and
  // the temporary closure lives until the full expression ends, so it outlasts the coroutine
  // because `block_on` waits within that expression.
  std::expected<void, OsInteractionError> start(const std::vector<std::string>& hotkeys) {
    return runtime_.block_on(
        [&]() -> asio::awaitable<std::expected<void, OsInteractionError>> { co_return blocker_->start(hotkeys); }());
  }
  // Posts one event through the taps and looks at what comes back: a swallowed event returns with
  // the null type, any other keeps its own.
  static bool swallowed(std::int64_t keycode, std::uint64_t flags, int type = kCGEventKeyDown) {
    return macos_standin::simulated_events().post(KeyEvent{type, keycode, flags}).type == kCGEventNull;
  }
  // Waits (with a deadline) until that many taps are enabled on running loops.
  static void wait_for_taps(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Compares for equality, so it waits for taps to disappear as well as to appear.
    while (macos_standin::simulated_events().active_taps() != count) {
      // A failed ASSERT leaves just this function. The caller goes on, so the fixture's destructor
      // still reaches its reset after a timeout.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "awaited " << count << " active taps";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  runtime::Runtime runtime_{1};
  std::optional<HotkeyBlocker> blocker_{std::in_place};
};

TEST_F(HotkeyTapTest, SwallowsExactlyTheConfiguredCombinations) {
  ASSERT_TRUE(start({"cmd+q", "q+w"}));
  // Checked without waiting, since `start` must not return before its tap is enabled; otherwise
  // keys pressed just afterwards would slip through.
  EXPECT_EQ(macos_standin::simulated_events().active_taps(), 1u) << "enabled before start returns";
  struct Key {
    std::int64_t keycode;
    std::uint64_t flags;
    int type;
    bool swallowed;
  };
  // A key is swallowed when its code matches and its flags contain the configured modifiers;
  // further modifiers don't help it through. Cmd+Shift is 0x120000, which contains 0x100000, so it
  // is swallowed, while Shift alone, 0x20000, passes. Key 13 is configured without modifiers and
  // so matches with any. Key-up events pass.
  const std::vector<Key> keys = {
      {12, kCmd, kCGEventKeyDown, true},        {12, kCmd | kShift, kCGEventKeyDown, true},
      {12, kCmd | kOpt, kCGEventKeyDown, true}, {12, kCmd | kCapsLock, kCGEventKeyDown, true},
      {12, 0, kCGEventKeyDown, false},          {12, kShift, kCGEventKeyDown, false},
      {13, 0, kCGEventKeyDown, true},           {13, kCmd | kShift, kCGEventKeyDown, true},
      {0, kCmd, kCGEventKeyDown, false},        {12, kCmd, macos_standin::kCGEventKeyUp, false},
  };
  for (const auto& key : keys) {
    EXPECT_EQ(swallowed(key.keycode, key.flags, key.type), key.swallowed)
        << "key " << key.keycode << " flags " << key.flags << " type " << key.type;
  }
  ASSERT_TRUE(blocker_->stop());
  // `stop` may return before the tap's thread has finished, so the count is awaited before a key
  // is tried.
  wait_for_taps(0);
  EXPECT_FALSE(swallowed(12, kCmd));
  EXPECT_TRUE(blocker_->stop()) << "a stop without a tap changes nothing";
}

TEST_F(HotkeyTapTest, ATapTheSystemDisabledIsEnabledAgain) {
  ASSERT_TRUE(start({"cmd+q"}));
  using macos_standin::kCGEventTapDisabledByTimeout, macos_standin::kCGEventTapDisabledByUserInput;
  // The system can switch a tap off for either reason, and the tap learns of it through an event
  // of that type.
  for (const int reason : {kCGEventTapDisabledByTimeout, kCGEventTapDisabledByUserInput}) {
    SCOPED_TRACE(reason);
    ASSERT_EQ(macos_standin::simulated_events().disable_taps(reason), 1u);
    // No wait is needed here: the callback has already enabled the tap by the time `disable_taps`
    // returns.
    EXPECT_EQ(macos_standin::simulated_events().active_taps(), 1u) << "enabled again by its callback";
    EXPECT_TRUE(swallowed(12, kCmd));
    // Key 13 must still pass, so enabling the tap again has kept the configured keys and not
    // widened them.
    EXPECT_FALSE(swallowed(13, kCmd));
  }
}

TEST_F(HotkeyTapTest, ASecondStartReplacesTheFirstTap) {
  ASSERT_TRUE(start({"cmd+q"}));
  ASSERT_TRUE(start({"cmd+w"}));
  // The first tap may still be winding down when the second `start` returns. Trying keys before
  // one tap is left could find Cmd+Q still swallowed.
  wait_for_taps(1);
  EXPECT_FALSE(swallowed(12, kCmd));
  EXPECT_TRUE(swallowed(13, kCmd));
}

TEST_F(HotkeyTapTest, AnEmptyListSwallowsNothing) {
  // An empty list is accepted and not treated as an error.
  ASSERT_TRUE(start({}));
  EXPECT_FALSE(swallowed(12, kCmd));
}

TEST_F(HotkeyTapTest, AStopRightAfterTheStartEndsTheTap) {
  // Repeats the shortest possible life of a tap without waiting in between, so a stop that arrives
  // while the thread is just entering its loop has many chances to get lost. A lost stop would
  // leave a tap, and the wait below would time out.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(start({"cmd+q"}));
    ASSERT_TRUE(blocker_->stop());
  }
  wait_for_taps(0);
}

TEST_F(HotkeyTapTest, CreationFailuresAreReportedByStart) {
  const std::vector<std::pair<void (macos_standin::SimulatedEvents::*)(bool), std::string>> cases = {
      {&macos_standin::SimulatedEvents::fail_tap_creation, "Failed to create event tap"},
      {&macos_standin::SimulatedEvents::fail_source_creation, "Failed to create runloop source"},
  };
  for (const auto& [fail, message] : cases) {
    (macos_standin::simulated_events().*fail)(true);
    // The result is kept until the failure is switched off again; an ASSERT in between would
    // return with the switch still on.
    const auto started = start({"cmd+q"});
    (macos_standin::simulated_events().*fail)(false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), message);
  }
  const auto unknown = start({"cmd+f13"});
  ASSERT_FALSE(unknown);
  // Callers can tell an unknown key from a failed tap by the kind, without reading the message.
  EXPECT_EQ(unknown.error().kind(), OsInteractionError::Kind::KeyNotFound);
}

}  // namespace
}  // namespace vk::lockdown_macos
