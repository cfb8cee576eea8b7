// The main window in the real application under a virtual X server, showing the frontend's
// end-to-end build: what exam content can make of it. Links in an exam's HTML, clicked with the
// pointer as a student would, take the main window nowhere, neither to an outside page (one that
// redirects to the application's own page) nor to another of the application's pages: the page
// shows them without their addresses, and the main web view follows no click should one keep it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_frontend.h"
#include "http_test_server/http_test_server.h"
#include "macos-standin/privacy.h"
#include "page_driver.h"
#include "shell/gtk_testing.h"

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using shell::Json;

constexpr auto kDeadline = 60s;

// The navigations the web views asked about, and whether each went ahead.
class Navigations {
 public:
  Navigations() {
    shell::set_gtk_navigation_observer([this](const shell::Webview&, const std::string& url, bool allowed) {
      std::lock_guard lock(mutex_);
      decided_.emplace_back(url, allowed);
      changed_.notify_all();
    });
  }
  ~Navigations() { shell::set_gtk_navigation_observer(nullptr); }

  // Whether the navigation to `url` went ahead, once it was asked about ("not asked" at the deadline).
  Json decision(const std::string& url) {
    std::unique_lock lock(mutex_);
    Json found = "not asked";
    changed_.wait_for(lock, kDeadline, [&] {
      for (const auto& [asked, allowed] : decided_)
        if (asked == url) found = allowed;
      return found.is_boolean();
    });
    return found;
  }

  // The URLs asked about so far, in order.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> urls;
    for (const auto& [url, allowed] : decided_) urls.push_back(url);
    return urls;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> decided_;
};

class MainWindow : public testing::E2eFrontendTest {
 protected:
  MainWindow() : E2eFrontendTest("vk-main-window") {}
};

TEST_F(MainWindow, ALinkInExamContentTakesTheMainWindowNowhere) {
  // A permitted machine: no overlay covers the exam page.
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::accessibility, true));
  ASSERT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  auto server_or = http_test_server::HttpTestServer::start();
  ASSERT_TRUE(server_or) << server_or.error();
  auto& server = **server_or;
  server.route("/to-the-application", http_test_server::Response::redirect("app://localhost/index.html"));
  const std::string outside = server.url("/to-the-application");
  const std::string html = fmt::format(
      R"(<p>Read the rules: <a id="outside-link" href="{}" target="_blank">outside</a> and )"
      R"(<a id="inside-link" href="/login">inside</a>.</p>)",
      outside);
  Navigations navigations;

  run_application<testing::PageDriver>(
      Json{{"state",
            {{"exam",
              testing::exam_on_screen({{"title", "Demo exam"}, {"descriptionHtml", html}, {"isDemoExam", true}})}}}},
      [](std::shared_ptr<shell::App> app) { return testing::PageDriver(std::move(app), kDeadline); },
      [](testing::PageDriver&) {},
      [&](testing::PageDriver& student) {
        // The exam page opens on the exam information.
        student.run("app://", "history.pushState(null, '', '/demo'); dispatchEvent(new PopStateEvent('popstate'));");
        ASSERT_TRUE(
            student.shows("location.pathname === '/demo' && document.getElementById('inside-link') && button('Go to "
                          "first question')"));
        student.run("app://",
                    "globalThis.firstPage = true; globalThis.clicks = 0;"
                    "addEventListener('click', () => { globalThis.clicks += 1; }, true);");

        // The links as the page shows them, then with their addresses back, as a page that kept
        // them would show them: the main web view refuses what those clicks ask for.
        for (const char* link : {"outside-link", "inside-link"})
          ASSERT_TRUE(student.click_on(fmt::format("document.getElementById('{}')", link)));
        // The page has taken both clicks before the links change.
        ASSERT_TRUE(student.until("app://", "return globalThis.clicks;", "2"));
        student.run("app://", fmt::format("document.getElementById('outside-link').href = {};"
                                          "document.getElementById('inside-link').href = '/login';",
                                          Json(outside).dump()));
        ASSERT_TRUE(student.click_on("document.getElementById('outside-link')"));
        EXPECT_EQ(navigations.decision(outside), false);
        ASSERT_TRUE(student.click_on("document.getElementById('inside-link')"));
        EXPECT_EQ(navigations.decision("app://localhost/login"), false);

        // The same page, still at work.
        EXPECT_EQ(student.run("app://", "return [location.pathname, globalThis.firstPage];"), R"(["/demo",true])");
        EXPECT_EQ(student.command("send_info", {{"msg", "still here"}}), "ok");
        EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
        // Only the links with their addresses back asked to go anywhere.
        EXPECT_EQ(navigations.asked(),
                  (std::vector<std::string>{"app://localhost/index.html", outside, "app://localhost/login"}));
        student.screenshot_to(screenshots_ / "main_window_after_links.png");
      });
}

}  // namespace
}  // namespace vk::app
