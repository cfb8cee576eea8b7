// The real application under a virtual X server: start-up opens the main window, which carries
// the default window icon and shows the web frontend's first screen from the embedded table, with
// the version the native side reports; a screenshot of the window lands in the test output
// directory. The built program, started with a loose umask, keeps what it and the web engine
// write private.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_constants.h"
#include "gtk_probe.h"
#include "context/configuration.h"
#include "offline_diagnostics.h"
#include "program_home.h"
#include "startup.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "shell/backend.h"

namespace vk::app {
namespace {

struct Probe {
  std::shared_ptr<shell::App> app;
  std::filesystem::path screenshot;
  std::string shown;
  bool asking = false;
  bool timed_out = false;
  std::optional<std::pair<int, int>> icon_size;  // of the main window's icon, once it shows the page
};

using testing::call_in_page;
using testing::find_web_view;
using testing::main_window;
using testing::take_screenshot;

// What the first screen's version label shows once the screen is settled: the updater overlay
// gone, every picture loaded and the text faces in use loaded; empty until then.
constexpr const char* kSettledVersion =
    "(() => { const label = document.getElementById('version');"
    " const pictures = [...document.images].every((image) => image.complete && image.naturalWidth > 0);"
    " const faces = document.fonts.status === 'loaded' && [...document.fonts].some((face) => face.status === 'loaded');"
    " const settled = label && !document.querySelector('[data-overlay=updater]') && pictures && faces;"
    " return settled ? label.textContent : ''; })()";

// Asks the page what its version label shows; once it shows the version, takes the screenshot
// after the pending redraws and ends the run.
gboolean ask_page(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  GtkWindow* window = main_window();
  WebKitWebView* view = window ? find_web_view(GTK_WIDGET(window)) : nullptr;
  if (!view || probe->asking) return G_SOURCE_CONTINUE;
  probe->asking = true;
  call_in_page(view, std::string("return ") + kSettledVersion + ";", [probe](std::string shown) {
    probe->asking = false;
    if (shown.empty() || shown.starts_with("failed: ")) return;
    probe->shown = std::move(shown);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* probe = static_cast<Probe*>(data);
          if (GdkPixbuf* icon = gtk_window_get_icon(main_window()))
            probe->icon_size.emplace(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
          take_screenshot(main_window(), probe->screenshot);
          probe->app->exit(0);
          return G_SOURCE_REMOVE;
        },
        probe, nullptr);
  });
  return G_SOURCE_CONTINUE;
}

TEST(Gui, OpensTheMainWindowWithTheFrontendsFirstScreen) {
  const auto home = std::filesystem::temp_directory_path() / ("vornekal-gui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  Probe probe;
  probe.screenshot = testing::screenshot_dir() / "vornekal_window.png";
  std::filesystem::remove(probe.screenshot);

  testing::keep_diagnostics_offline();
  testing::keep_backend_offline();
  runtime::Runtime runtime(2);
  const auto entered = runtime.enter();
  probe.app = build({.make_backend = shell::make_gtk_backend});
  const guint poll = g_timeout_add(100, ask_page, &probe);
  const guint deadline = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        auto* probe = static_cast<Probe*>(data);
        probe->timed_out = true;
        probe->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &probe);
  const auto status = probe.app->run();
  g_source_remove(poll);
  if (!probe.timed_out) g_source_remove(deadline);

  ASSERT_TRUE(status) << status.error().message();
  ASSERT_FALSE(probe.timed_out) << "the first screen did not settle with its version label within 120 s";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(probe.shown, "v" + std::string(context::build::version));
  EXPECT_EQ(probe.icon_size, (std::pair{32, 32}));
  EXPECT_TRUE(std::filesystem::exists(probe.screenshot));
  std::filesystem::remove_all(home);
}

// What the web engine writes as soon as a page shows, below the folders of the application.
const char* const kEngineFiles[] = {"cache/com.vornekal.desktop/webkit/hsts-storage.sqlite",
                                    "data/com.vornekal.desktop/webkit/storage/salt"};

TEST(Gui, TheProgramKeepsWhatItWritesPrivate) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  const auto home = fs::temp_directory_path() / ("vornekal-private-" + std::to_string(::getpid()));
  const auto environment = testing::private_home_environment(home);

  runtime::Runtime runtime(1);
  const mode_t before = ::umask(022);  // what a desktop usually starts programs with
  auto child = runtime::Child::spawn(runtime.executor(),
                                     {.argv = {VK_APP_BINARY}, .environment = environment, .inherit_stdio = true});
  ::umask(before);
  ASSERT_TRUE(child) << child.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto written = [&] {
    return std::ranges::all_of(kEngineFiles, [&](const char* file) { return fs::exists(home / file); });
  };
  while (!written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  (void)child->kill(SIGKILL);
  (void)runtime.block_on(child->wait());

  std::vector<std::string> open;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    if ((info.st_mode & 077) != 0)
      open.push_back(fmt::format("{:o} {}", info.st_mode & 07777, fs::relative(it->path(), home).string()));
  }
  EXPECT_TRUE(written()) << "the web engine wrote none of its files within 120 s";
  EXPECT_TRUE(open.empty()) << fmt::format("open to others:\n{}", fmt::join(open, "\n"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace vk::app
