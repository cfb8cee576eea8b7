// The machine's permissions in the real application under a virtual X server, showing the
// frontend's end-to-end build. The permission overlay gives way to the login page once the
// accessibility and automation permissions are granted in the stand-in's System Settings windows,
// driven with real key presses (xdotool). The proctoring check gets WebKit's mock camera and
// microphone on the application's own main page, while a child web view is refused them. Screenshots of each screen
// land in the test output directory.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "e2e_frontend.h"
#include "gtk_probe.h"
#include "http_test_server/http_test_server.h"
#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "page_driver.h"

// Last: Xlib's macros (None, Bool) would clash with the headers above.
#include <gdk/gdkx.h>

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using macos_standin::Privacy;
using shell::Json;
using testing::program_output;

// Generous: a loaded machine runs WebKit and the settings windows side by side.
constexpr auto kDeadline = 60s;

// The page driver with the stand-in's settings windows, driven with key presses, and screenshots.
class Person : public testing::PageDriver {
 public:
  Person(std::shared_ptr<shell::App> app, fs::path screenshots)
      : PageDriver(std::move(app), kDeadline), screenshots_(std::move(screenshots)) {}

  // The X window of the settings pane, once it is shown ("" at the deadline).
  std::string settings_window(Privacy pane) {
    const std::string title = fmt::format("^System Settings: {}$", macos_standin::privacy_name(pane));
    std::string found;
    (void)until(
        [&] {
          found = program_output({"xdotool", "search", "--onlyvisible", "--name", title});
          found = found.substr(0, found.find('\n'));
          return !found.empty();
        },
        "the settings window");
    return found;
  }

  // Gives the window the keyboard focus and presses the space bar there, which flips its switch.
  void press_space(const std::string& window) {
    program_output({"xdotool", "windowfocus", window});
    program_output({"xdotool", "key", "space"});
  }

  void screenshot(const std::string& name) { screenshot_to(screenshots_ / ("permissions_" + name + ".png")); }

  // A picture of another program's window, taken through the X server.
  void screenshot_of(const std::string& window, const std::string& name) {
    const auto file = screenshots_ / ("permissions_" + name + ".png");
    const auto id = std::stoul(window);
    on_main([file, id] {
      GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), id);
      if (!foreign) return;
      testing::take_screenshot(foreign, file);
      g_object_unref(foreign);
    });
    EXPECT_TRUE(fs::exists(file)) << file;
  }

 private:
  fs::path screenshots_;
};

class Permissions : public testing::E2eFrontendTest {
 protected:
  Permissions() : E2eFrontendTest("vk-permissions") {}

  // Runs the application with the end-to-end frontend (E2eFrontendTest::run_application) and a
  // person at the screen.
  void run_application(const Json& hooks, const std::function<void(Person&)>& prepare,
                       const std::function<void(Person&)>& drive) {
    E2eFrontendTest::run_application<Person>(
        hooks, [this](std::shared_ptr<shell::App> app) { return Person(std::move(app), screenshots_); }, prepare,
        drive);
  }
};

// On a fresh machine the overlay covers the application; each settings button opens the pane's
// window, whose switch the student flips with the keyboard; then the login page can be used.
TEST_F(Permissions, TheOverlayGivesWayOnceTheStudentGrantsBothInSystemSettings) {
  run_application(
      Json::object(), [](Person&) {},
      [&](Person& person) {
        ASSERT_TRUE(
            person.shows("document.querySelector('[data-overlay=permissions]') && "
                         "hasText('Accessibility permission is not granted') && "
                         "hasText('Automation permission is not granted')"));
        person.screenshot("overlay");

        ASSERT_TRUE(person.click("Accessibility Settings"));
        const auto accessibility = person.settings_window(Privacy::accessibility);
        ASSERT_FALSE(accessibility.empty()) << "no settings window for accessibility";
        person.screenshot_of(accessibility, "settings_accessibility");
        person.press_space(accessibility);
        ASSERT_TRUE(
            person.shows("hasText('Accessibility permission is granted') && "
                         "hasText('Automation permission is not granted')"));
        person.screenshot("overlay_accessibility_granted");

        ASSERT_TRUE(person.click("Automation Settings"));
        const auto automation = person.settings_window(Privacy::automation);
        ASSERT_FALSE(automation.empty()) << "no settings window for automation";
        person.press_space(automation);
        ASSERT_TRUE(
            person.shows("location.pathname === '/login' && !document.querySelector('[data-overlay]') && "
                         "button('Log in')"));
        person.screenshot("login");
      });
  EXPECT_TRUE(macos_standin::is_granted(Privacy::accessibility));
  EXPECT_TRUE(macos_standin::is_granted(Privacy::automation));
}

// A logged-in student whose exam is remotely proctored, on a permitted machine.
Json proctored_exam_state() {
  return {
      {"auth",
       {{"status", "AUTHENTICATED"},
        {"errorMessage", nullptr},
        {"accessToken", "access"},
        {"refreshToken", "refresh"},
        {"accessTokenExpiresAt", "2099-01-01T00:00:00.000Z"},
        {"refreshTokenExpiresAt", "2099-01-01T00:00:00.000Z"},
        {"user", {{"firstName", "Ada"}, {"lastName", "Lovelace"}, {"email", "ada@example.com"}}}}},
      {"exam", testing::exam_on_screen({{"examId", "42"},
                                        {"studentId", "7"},
                                        {"orgId", "3"},
                                        {"title", "Biology"},
                                        {"creatorFullName", "Grace Hopper"},
                                        {"organizationTitle", "North School"},
                                        {"descriptionHtml", "<p>Proctored.</p>"},
                                        {"remoteProctoring", true}})},
  };
}

// WebKit's mock camera and microphone stand in for the machine's in the web view.
void use_mock_devices(WebKitWebView* view) {
  if (view) webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
}

// What a page gets from `request`, a call of `navigator.mediaDevices`: "granted", or the name of
// its error. WebKit's mock capture devices include a screen, which it would give when allowed.
std::string media_answer(std::string_view request) {
  return fmt::format(R"js(
  try {{
    const stream = await Promise.race([navigator.mediaDevices.{},
      new Promise((_, reject) => setTimeout(() => reject({{ name: "no answer" }}), 20000))]);
    stream.getTracks().forEach((track) => track.stop());
    return "granted";
  }} catch (error) {{
    return error.name;
  }}
)js",
                     request);
}

// The proctoring check on the application's own page gets the mock devices (and, with no SDK to
// load, says so); nothing else is granted to it, not the screen either, and a child web view gets
// no device.
TEST_F(Permissions, OnlyTheApplicationsOwnPageGetsTheCameraAndMicrophone) {
  ASSERT_TRUE(macos_standin::set_granted(Privacy::accessibility, true));
  ASSERT_TRUE(macos_standin::set_granted(Privacy::automation, true));
  auto server_or = http_test_server::HttpTestServer::start(http_test_server::Scheme::Http);
  ASSERT_TRUE(server_or) << server_or.error();
  auto& server = **server_or;
  const char* other_page = "<!doctype html><html><body><p>another origin</p></body></html>";
  server.route("/child", http_test_server::Response::html(other_page));

  const Json hooks{{"state", proctored_exam_state()}};
  const auto prepare = [](Person& person) {
    // WebKit's mock camera and microphone stand in for the machine's, then the application loads
    // the check's page.
    person.on_main([] { use_mock_devices(testing::view_showing("app://")); });
    ASSERT_TRUE(person.app()->webview("main")->navigate("app://localhost/proctoring-check"));
    ASSERT_TRUE(person.until("app://", "return location.pathname === '/proctoring-check' && typeof __VK_BRIDGE__;",
                             "\"object\""));
  };
  run_application(hooks, prepare, [&](Person& person) {
    ASSERT_TRUE(
        person.shows("document.querySelector('[data-testid=proctoring-check]') && "
                     "document.querySelector('[data-testid=proctoring-sdk-error]') && "
                     "document.querySelector('video')?.srcObject?.active"));
    EXPECT_EQ(person.run("app://", R"js(
      return ["microphone", "camera"].map((d) => document.querySelector(`[data-testid=${d}-check]`).dataset.status);
    )js"),
              R"(["granted","granted"])");
    EXPECT_TRUE(person.shows("hasText('The proctoring service could not be loaded.')"));
    person.screenshot("proctoring_check");
    EXPECT_EQ(person.run("app://", "return await Notification.requestPermission();"), "\"denied\"");
    // Nor the screen.
    EXPECT_EQ(person.run("app://", media_answer("getDisplayMedia({ video: true, audio: true })")),
              "\"NotAllowedError\"");

    // A child web view asks for the camera.
    EXPECT_EQ(person.open("resource", server.url("/child"), "SinglePage"), "ok");
    EXPECT_TRUE(person.until("/child", "return document.readyState;", "\"complete\""));
    person.on_main([] { use_mock_devices(testing::view_showing("/child")); });
    EXPECT_NE(person.run("/child", media_answer("getUserMedia({ video: true })")), "\"granted\"");
    person.screenshot("child_refused");
    EXPECT_EQ(person.command("close_all_webviews", Json::object()), "ok");
  });
}

}  // namespace
}  // namespace vk::app
