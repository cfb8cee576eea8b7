// The exam web views in the real application under a virtual X server, against a local HTTPS
// server whose authority WebKit is told to trust. The main page drives the web-view commands as
// the frontend does; a driver thread waits for what each step shows, every wait with a deadline.
// One WebKit start serves every check; a screenshot of the split-screen layout lands in the test
// output directory. The main web view fills the window whatever size it takes; the children keep
// the places they were given.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "app_fixture.h"
#include "app_constants.h"
#include "gtk_probe.h"
#include "page_driver.h"
#include "http_test_server/http_test_server.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "service/webview/webview_helpers.h"
#include "shell/backend.h"
#include "shell/gtk_testing.h"
#include "startup.h"
#include "state.h"
#include "tracing/testing.h"

namespace vk::app {
namespace {

using namespace std::chrono_literals;
using http_test_server::HttpTestServer;
using http_test_server::Response;
using shell::Json;
using testing::program_output;

constexpr auto kDeadline = 30s;

// Puts `text` on the X clipboard through xclip, which serves it from the background until it
// has been read once or another owner takes the clipboard.
void set_x_clipboard(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / "clipboard.txt";
  std::ofstream(file) << text;
  runtime::Runtime runtime(1);
  // Not captured: the background copy would hold the pipes open.
  runtime.block_on(runtime::output(runtime::Command{
      .argv = {"xclip", "-selection", "clipboard", "-loops", "1", "-i", file.string()}, .inherit_stdio = true}));
}

// A short WebM/VP8 clip made with GStreamer's tools; empty when they are missing.
std::filesystem::path make_clip(const std::filesystem::path& dir) {
  const auto clip = dir / "clip.webm";
  program_output({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=90", "!",
                  "video/x-raw,width=160,height=120,framerate=30/1", "!", "vp8enc", "deadline=1", "!", "webmmux", "!",
                  "filesink", "location=" + clip.string()});
  return std::filesystem::exists(clip) ? clip : std::filesystem::path();
}

using testing::main_window;
using testing::view_showing;

// The page driver with the web-view service's own record of a child.
class Driver : public testing::PageDriver {
 public:
  explicit Driver(std::shared_ptr<shell::App> app) : PageDriver(std::move(app), kDeadline) {}

  service::SharedWebviewState tracked(const std::string& label) {
    AppState& state = *app_->state<AppState>();
    std::lock_guard lock(state.webview_mutex);
    return state.webview_service ? state.webview_service->find(label) : nullptr;
  }
};

class WebviewGui : public ::testing::Test {
 protected:
  void SetUp() override { home_ = testing::enter_private_home("vk-webviews-gui-" + std::to_string(::getpid())); }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::filesystem::path home_;
};

constexpr const char* kPage = "<!doctype html><html><body><p id='text'>Exam resource text</p></body></html>";

// A page of an allowed site that sends itself, 150 times (three times the history a child keeps), to
// a media address with a 20,000-byte path on a port where nothing listens: each load fails, so the
// page stays and goes on.
constexpr const char* kMediaLoop = R"(<!doctype html><body><script>
const port = new URLSearchParams(location.search).get('port');
const path = '/hold/' + 'A'.repeat(20000) + '/';
let i = 0;
const next = () => {
  location.href = 'https://localhost:' + port + path + i + '.mp4';
  if (++i < 150) setTimeout(next, 10);
};
next();
</script></body>)";

// A port of this machine on which nothing listens.
int closed_port() {
  asio::io_context io;
  const asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Where a web view lies in the main window, x, y, width and height; -1 each when there is none.
using Placement = std::array<int, 4>;
Placement placement(testing::PageDriver& driver, const std::string& marker) {
  const auto placed = driver.on_main([&] {
    WebKitWebView* view = view_showing(marker);
    GtkWindow* window = main_window();
    Placement where{-1, -1, -1, -1};
    if (!view || !window) return where;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &where[0], &where[1]);
    where[2] = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    where[3] = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    return where;
  });
  return placed ? *placed : Placement{-1, -1, -1, -1};
}

// The keys and menus a page must not act on: whether each synthetic event had its default
// action prevented.
constexpr const char* kBlockedInputs = R"js(
  const key = (key, options = {}) => {
    const event = new KeyboardEvent("keydown", { key, cancelable: true, bubbles: true, ...options });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const menu = new MouseEvent("contextmenu", { cancelable: true, bubbles: true });
  document.body.dispatchEvent(menu);
  return [key("F5"), key("r", { ctrlKey: true }), key("r", { metaKey: true }), key("R", { ctrlKey: true }),
          key("r"), menu.defaultPrevented];
)js";

TEST_F(WebviewGui, ChildWebViewsKeepToTheirRules) {
  auto server_or = HttpTestServer::start(http_test_server::Scheme::Https);
  ASSERT_TRUE(server_or) << server_or.error();
  auto& server = **server_or;
  const auto clip = make_clip(home_);
  ASSERT_FALSE(clip.empty()) << "gst-launch-1.0 could not make the test clip";
  server.route("/ok", Response::html(kPage));
  server.route("/held", Response::html(kPage).held());
  server.route("/r1", Response::redirect("/r2"));
  server.route("/r2", Response::redirect("/doc/cloud"));
  server.route("/doc/cloud", Response::html(kPage));
  server.route("/doc/other", Response::html(kPage));
  server.route("/rules", Response::html(kPage));
  server.route("/copy", Response::html(kPage));
  server.route("/nocopy", Response::html(kPage));
  server.route("/video", Response::html(
                             "<!doctype html><body><video src='/media/clip.webm' autoplay muted loop></video></body>"));
  server.route("/media/clip.webm", Response::from_file(clip, "video/webm"));
  server.route("/loop", Response::html(kMediaLoop));
  server.route("/files/page-no", Response::html(kPage));
  server.route("/files/page-yes", Response::html(kPage));
  for (const char* name : {"refused.bin", "allowed.bin"})
    server.route(std::string("/files/") + name,
                 Response::bytes(std::string(4096, 'x'))
                     .header("Content-Disposition", std::string("attachment; filename=") + name));
  const auto url = [&](const std::string& path) { return "https://localhost:" + std::to_string(server.port()) + path; };
  shell::set_gtk_test_trust_anchor(server.ca_pem());

  tracing::testing::ScopedCapture capture(tracing::LevelFilter::info);
  runtime::Runtime runtime(2);
  const auto entered = runtime.enter();
  auto app = build({.make_backend = shell::make_gtk_backend});
  runtime::ManualClock clock;
  const auto downloads = [] {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return std::filesystem::path(dir ? dir : g_get_home_dir());
  }();
  const auto screenshot = testing::screenshot_dir() / "webviews_split_screen.png";
  std::filesystem::remove(screenshot);

  // Every check runs on the driver thread; the loop ends when it is done, whatever it found.
  const auto drive = [&] {
    Driver driver(app);
    // Wait until the main page runs the bridge, then give the children the manual clock.
    ASSERT_TRUE(driver.bridge_loaded());
    {
      AppState& state = *app->state<AppState>();
      std::lock_guard lock(state.webview_mutex);
      ASSERT_TRUE(state.webview_service);
      state.webview_service->set_clock(clock);
    }
    // The page script blocks the reload keys from the page's start; the frontend's root screen
    // blocks the context menu as well once it is up (its inputs are blocked from its first effects
    // on), which may come after the bridge: until then the menu is still open.
    EXPECT_TRUE(driver.until("app://", kBlockedInputs, "[true,true,true,false,false,true]"));

    // Loading, then Success; a held page gets Error after the time-out, and Success once it loads.
    ASSERT_EQ(driver.open("ok", url("/ok"), "SinglePage"), "ok");
    ASSERT_EQ(driver.open("held", url("/held"), "SinglePage"), "ok");
    EXPECT_TRUE(driver.events("ok", {"Loading", "Success"}));
    EXPECT_TRUE(driver.until([&] { return clock.sleepers() >= 2; }, "the two load timers"));
    EXPECT_TRUE(driver.until([&] { return server.requests().size() >= 2; }, "the held request"));
    clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.sleepers(), 2u) << "a load timer ended before 10 s";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(driver.events("held", {"Loading", "Error"}));
    EXPECT_TRUE(driver.events("ok", {"Loading", "Success"}));
    server.release();
    EXPECT_TRUE(driver.events("held", {"Loading", "Error", "Success"}));

    // A cloud document follows its redirects while it first loads, then keeps to its page.
    ASSERT_EQ(driver.open("cloud", url("/r1"), "CloudDocument"), "ok");
    EXPECT_TRUE(driver.events("cloud", {"Loading", "Success"}));
    EXPECT_EQ(driver.tracked("cloud")->value.url.text, url("/doc/cloud"));
    driver.run("/doc/cloud", "location.href = '/doc/other'; return 0;");
    // A call still running when its page is replaced gets no answer of WebKit's: the driver's ends
    // at the next page's commit instead of waiting out its deadline.
    EXPECT_EQ(driver.run("/doc/cloud", "location.href = '/doc/cloud?second'; await new Promise(() => {});"),
              "failed: the page was replaced before it answered");
    EXPECT_TRUE(driver.until("/doc/cloud", "return location.search;", "\"?second\""));
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/doc/other");

    // The page scripts: no pickers, file inputs disabled once the page changes, no reload keys
    // or context menu.
    // Alone beside the frontend's page for the screenshot.
    EXPECT_EQ(driver.command("hide_all_webviews", Json::object()), "ok");
    ASSERT_EQ(driver.open("rules", url("/rules"), "SinglePage", false, false, "SplitScreen", 40), "ok");
    EXPECT_TRUE(driver.events("rules", {"Loading", "Success"}));
    EXPECT_EQ(driver.run("/rules", R"js(
      return ["showOpenFilePicker", "showSaveFilePicker", "showDirectoryPicker"].map((name) => {
        try { window[name](); return "no error"; } catch (error) { return error.message; }
      });)js"),
              R"(["File picker operation is now allowed","Save file picker operation is now allowed",)"
              R"("Directory picker operation is now allowed"])");
    driver.run("/rules",
               "const input = document.createElement('input'); input.type = 'file'; input.id = 'late';"
               "document.body.appendChild(input); return 0;");
    EXPECT_TRUE(driver.until("/rules", "return document.getElementById('late').disabled;", "true"));
    EXPECT_EQ(driver.run("/rules", kBlockedInputs), "[true,true,true,false,false,true]");
    // Split screen: the left half of the window (which the main web view fills), below `top`.
    const auto window = placement(driver, "app://");
    const auto rules_place = placement(driver, "/rules");
    EXPECT_EQ(rules_place, (Placement{0, 40, window[2] / 2, window[3] - 40}));
    driver.screenshot_to(screenshot);

    // The main web view fills the window as it grows and shrinks; the child keeps its place.
    for (const auto& [width, height] : {std::pair{1400, 900}, std::pair{800, 660}, std::pair{1200, 800}}) {
      driver.on_main([width, height] { gtk_window_resize(main_window(), width, height); });
      EXPECT_TRUE(driver.until(
          [&] {
            return placement(driver, "app://") == Placement{0, 0, width, height};
          },
          fmt::format("the main web view to fill the window at {}x{}", width, height)))
          << "the main web view is at " << ::testing::PrintToString(placement(driver, "app://"));
      EXPECT_EQ(placement(driver, "/rules"), rules_place) << "at " << width << "x" << height;
    }

    // Copying: forbidden is logged and leaves the clipboard alone.
    set_x_clipboard(home_, "sentinel");
    ASSERT_EQ(driver.open("nocopy", url("/nocopy"), "SinglePage", false), "ok");
    EXPECT_TRUE(driver.events("nocopy", {"Loading", "Success"}));
    capture.clear();
    driver.on_main([] {
      WebKitWebView* view = view_showing("/nocopy");
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    });
    EXPECT_TRUE(driver.until(
        [&] {
          for (const auto& event : capture.events())
            if (event.message.empty() && event.field("message") == service::kCopyAttemptMessage) return true;
          return false;
        },
        "the copy attempt in the log"));
    // Not the sentinel itself: the GUI suites share one X server, and another suite's clipboard
    // reader may have taken it already.
    const std::string clipboard = program_output({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_EQ(clipboard.find("Exam resource text"), std::string::npos) << clipboard;
    // Allowed copying is checked on the headless back end: the capability's "https://*" admits
    // only the default port, and the test server's port is another.

    // Downloads: refused where the child forbids them, saved where it allows them.
    ASSERT_EQ(driver.open("dl-no", url("/files/page-no"), "Domain", false, false), "ok");
    ASSERT_EQ(driver.open("dl-yes", url("/files/page-yes"), "Domain", false, true), "ok");
    EXPECT_TRUE(driver.events("dl-no", {"Loading", "Success"}));
    EXPECT_TRUE(driver.events("dl-yes", {"Loading", "Success"}));
    EXPECT_EQ(driver.command("navigate_home", {{"label", "dl-no"}, {"url", url("/files/refused.bin")}}), "ok");
    EXPECT_TRUE(driver.until(
        [&] {
          for (const auto& request : server.requests())
            if (request.path == "/files/refused.bin") return true;
          return false;
        },
        "the refused download's request"));
    EXPECT_EQ(driver.command("navigate_home", {{"label", "dl-yes"}, {"url", url("/files/allowed.bin")}}), "ok");
    EXPECT_TRUE(driver.until(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(downloads / "allowed.bin", error) == 4096;
        },
        "the allowed download in " + downloads.string()));
    EXPECT_FALSE(std::filesystem::exists(downloads / "refused.bin"));

    // A playing video is paused when its child is hidden; a media URL counts as loaded at once.
    ASSERT_EQ(driver.open("video", url("/video"), "Domain"), "ok");
    EXPECT_TRUE(driver.until(
        "/video", "const v = document.querySelector('video'); return !v.paused && v.currentTime > 0;", "true"));
    EXPECT_EQ(driver.command("hide_webview", {{"label", "video"}}), "ok");
    EXPECT_TRUE(driver.until("/video", "return document.querySelector('video').paused;", "true"));
    ASSERT_EQ(driver.open("clip", url("/media/clip.webm"), "SinglePage"), "ok");
    EXPECT_TRUE(
        driver.until("app://", "return (globalThis.__vkEvents.clip ?? []).slice(0, 2);", R"(["Loading","Success"])"));
    EXPECT_FALSE(driver.tracked("clip")->value.did_load_handle->value.has_value());

    // A page that navigates to media addresses without end leaves a few short lines, and its
    // child's history keeps only the newest entries.
    capture.clear();
    ASSERT_EQ(driver.open("loop", url("/loop?port=" + std::to_string(closed_port())), "Domain"), "ok");
    const auto loop = driver.tracked("loop");
    ASSERT_TRUE(loop);
    EXPECT_TRUE(driver.until(
        [&] {
          std::lock_guard lock(loop->mutex);
          const auto& history = loop->value.history;
          return !history.empty() && history.back().text.ends_with("/149.mp4");
        },
        "the page's last navigation"));
    {
      std::lock_guard lock(loop->mutex);
      EXPECT_EQ(loop->value.history.size(), service::kHistoryLimit);
    }
    std::size_t lines = 0;
    for (const auto& event : capture.events()) {
      if (!event.message.starts_with("webview navigation status='finished'")) continue;
      ++lines;
      EXPECT_LE(event.message.size(), 1200u);
    }
    // Ten a minute, as the application logs them.
    EXPECT_GE(lines, 10u);
    EXPECT_LE(lines, 12u) << "a count line a minute at most besides";

    EXPECT_EQ(driver.command("close_all_webviews", Json::object()), "ok");
  };
  std::thread driver_thread([&] {
    drive();
    app->exit(0);
  });
  const auto status = app->run();
  driver_thread.join();
  shell::set_gtk_test_trust_anchor({});
  ASSERT_TRUE(status) << status.error().message();
}

}  // namespace
}  // namespace vk::app
