// The stand-in's System Settings window under a virtual X server, driven with real key presses
// (xdotool): `open` on a privacy pane shows it and returns, a second `open` keeps the one window,
// its switch grants and withdraws the permission, and the driver closes it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "runtime/process.h"
#include "test-files/test_files.h"

namespace vk::macos_standin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

std::string output_of(const std::vector<std::string>& argv) {
  auto output = runtime::run({argv});
  return output && output->status.success() ? output->out : std::string();
}

// Waits (generously) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs `open` on the accessibility pane; its exit status.
int open_accessibility_pane() {
  auto output = runtime::run({{(tool_directory() / "open").string(), std::string(kAccessibilityPane)}});
  return output ? output->status.code.value_or(-1) : -1;
}

// Focuses the window and presses the space bar there, which flips its switch.
void press_space(const std::string& window) {
  output_of({"xdotool", "windowfocus", window});
  output_of({"xdotool", "key", "space"});
}

TEST(SettingsWindow, ItsSwitchGrantsAndWithdrawsThePermission) {
  test_files::TempDir dir;
  ToolDriver tools(dir / "state");
  ASSERT_EQ(open_accessibility_pane(), 0);
  const auto window_process = settings_window_process(tools.state(), Privacy::accessibility);
  ASSERT_TRUE(window_process) << "open returned before the window held its place";

  std::string window;
  ASSERT_TRUE(eventually([&] {
    window = output_of({"xdotool", "search", "--onlyvisible", "--name", "^System Settings: Accessibility$"});
    window = window.substr(0, window.find('\n'));
    return !window.empty();
  })) << "no window";

  ASSERT_EQ(open_accessibility_pane(), 0);
  EXPECT_EQ(settings_window_process(tools.state(), Privacy::accessibility), window_process) << "one window per pane";

  EXPECT_FALSE(is_granted(Privacy::accessibility));
  press_space(window);
  EXPECT_TRUE(eventually([] { return is_granted(Privacy::accessibility); })) << "the switch did not grant";
  EXPECT_FALSE(is_granted(Privacy::automation));
  press_space(window);
  EXPECT_TRUE(eventually([] { return !is_granted(Privacy::accessibility); })) << "the switch did not withdraw";

  // Its lock goes only with the process.
  tools.end_settings_windows();
  EXPECT_FALSE(settings_window_process(tools.state(), Privacy::accessibility));
}

}  // namespace
}  // namespace vk::macos_standin
