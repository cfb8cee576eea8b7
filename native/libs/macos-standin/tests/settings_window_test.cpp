// The stand-in's System Settings window under a virtual X server, driven with real key presses
// and clicks (xdotool): `open` on a privacy pane shows it and returns, a second `open` keeps the
// one window, its switch grants and withdraws the permission, it stands beside the application's
// main window, its Close button and Escape close it, and the driver closes it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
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
constexpr std::string_view kAutomationPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";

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

// Runs `open` on a privacy pane; its exit status.
int open_pane(std::string_view pane) {
  auto output = runtime::run({{(tool_directory() / "open").string(), std::string(pane)}});
  return output ? output->status.code.value_or(-1) : -1;
}

// The X window of a pane's settings window once it shows; empty when none shows within the wait.
std::string shown_window(Privacy privacy) {
  std::string window;
  eventually([&] {
    window = output_of({"xdotool", "search", "--onlyvisible", "--name",
                        "^System Settings: " + std::string(privacy_name(privacy)) + "$"});
    window = window.substr(0, window.find('\n'));
    return !window.empty();
  });
  return window;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool overlaps(const Box& other) const {
    return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
  }
  bool inside(const Box& other) const {
    return x >= other.x && y >= other.y && x + width <= other.x + other.width && y + height <= other.y + other.height;
  }
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << box.width << "x" << box.height << "+" << box.x << "+" << box.y;
}

// A window's place on the screen, as the X server has it.
Box geometry(const std::string& window) {
  std::map<std::string, int> values;
  std::istringstream lines(output_of({"xdotool", "getwindowgeometry", "--shell", window}));
  for (std::string line; std::getline(lines, line);)
    if (const auto equals = line.find('='); equals != std::string::npos && line.substr(0, equals) != "WINDOW")
      values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
  return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

Box screen() {
  std::istringstream size(output_of({"xdotool", "getdisplaygeometry"}));
  Box box;
  size >> box.width >> box.height;
  return box;
}

// Focuses the window and presses the space bar there, which flips its switch.
void press_space(const std::string& window) {
  output_of({"xdotool", "windowfocus", window});
  output_of({"xdotool", "key", "space"});
}

TEST(SettingsWindow, ItsSwitchGrantsAndWithdrawsThePermission) {
  test_files::TempDir dir;
  ToolDriver tools(dir / "state");
  ASSERT_EQ(open_pane(kAccessibilityPane), 0);
  const auto window_process = settings_window_process(tools.state(), Privacy::accessibility);
  ASSERT_TRUE(window_process) << "open returned before the window held its place";

  const std::string window = shown_window(Privacy::accessibility);
  ASSERT_FALSE(window.empty()) << "no window";

  ASSERT_EQ(open_pane(kAccessibilityPane), 0);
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

// Without a window manager a window opens where it asks to: the application's main window (1200 x
// 800 on the 1600 x 1000 test screen) at the top-left, so a pane there would cover the exam page's
// buttons. Each pane keeps to the screen's right edge, clear of the main window and of the other.
TEST(SettingsWindow, StandsBesideTheMainWindowAndApartFromTheOtherPane) {
  test_files::TempDir dir;
  ToolDriver tools(dir / "state");
  ASSERT_EQ(open_pane(kAccessibilityPane), 0);
  ASSERT_EQ(open_pane(kAutomationPane), 0);
  const std::string accessibility = shown_window(Privacy::accessibility);
  const std::string automation = shown_window(Privacy::automation);
  ASSERT_FALSE(accessibility.empty() || automation.empty()) << "no window";

  const Box main_window{0, 0, 1200, 800};
  const Box shown[] = {geometry(accessibility), geometry(automation)};
  for (const Box& pane : shown) {
    EXPECT_TRUE(pane.inside(screen())) << pane << " on a screen of " << screen();
    EXPECT_FALSE(pane.overlaps(main_window)) << pane;
  }
  EXPECT_FALSE(shown[0].overlaps(shown[1])) << shown[0] << " and " << shown[1];
}

// A person closes a pane with its Close button (in the window's bottom-right corner, inside its
// border) or with Escape; the process ends with its window.
TEST(SettingsWindow, ClosesByItsButtonAndByEscape) {
  test_files::TempDir dir;
  ToolDriver tools(dir / "state");
  const struct {
    Privacy privacy;
    std::string_view pane;
    std::function<void(const std::string& window)> close;
  } cases[] = {
      {Privacy::accessibility, kAccessibilityPane,
       [](const std::string& window) {
         const Box box = geometry(window);
         output_of({"xdotool", "mousemove", "--window", window, std::to_string(box.width - 24),
                    std::to_string(box.height - 24), "click", "1"});
       }},
      {Privacy::automation, kAutomationPane,
       [](const std::string& window) {
         output_of({"xdotool", "windowfocus", window});
         output_of({"xdotool", "key", "Escape"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(privacy_name(c.privacy)));
    ASSERT_EQ(open_pane(c.pane), 0);
    const std::string window = shown_window(c.privacy);
    ASSERT_FALSE(window.empty()) << "no window";
    ASSERT_TRUE(settings_window_process(tools.state(), c.privacy));
    c.close(window);
    EXPECT_TRUE(eventually([&] { return !settings_window_process(tools.state(), c.privacy); }))
        << "the window stayed open";
  }
}

}  // namespace
}  // namespace vk::macos_standin
