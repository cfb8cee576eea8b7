// The real application under a virtual X server: start-up opens the main window, which carries
// the default window icon and shows the web frontend's first screen from the embedded table, with
// the version the native side reports; a screenshot of the window lands in the test output
// directory.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "config.h"
#include "gtk_probe.h"
#include "context/configuration.h"
#include "offline_diagnostics.h"
#include "startup.h"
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
  webkit_web_view_evaluate_javascript(
      view, kSettledVersion, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* probe = static_cast<Probe*>(data);
        probe->asking = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        char* text = jsc_value_to_string(value);
        probe->shown = text;
        g_free(text);
        g_object_unref(value);
        if (probe->shown.empty()) return;
        g_idle_add_full(G_PRIORITY_LOW, [](gpointer data) -> gboolean {
          auto* probe = static_cast<Probe*>(data);
          if (GdkPixbuf* icon = gtk_window_get_icon(main_window()))
            probe->icon_size.emplace(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
          take_screenshot(main_window(), probe->screenshot);
          probe->app->exit(0);
          return G_SOURCE_REMOVE;
        }, probe, nullptr);
      },
      probe);
  return G_SOURCE_CONTINUE;
}

TEST(Gui, OpensTheMainWindowWithTheFrontendsFirstScreen) {
  const auto home = std::filesystem::temp_directory_path() / ("vornekal-gui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  const char* output = std::getenv("VK_TEST_OUTPUT_DIR");
  Probe probe;
  probe.screenshot = std::filesystem::path(output ? output : ".") / "vornekal_window.png";
  std::filesystem::create_directories(probe.screenshot.parent_path());
  std::filesystem::remove(probe.screenshot);

  testing::keep_diagnostics_offline();
  testing::keep_backend_offline();
  runtime::Runtime runtime(2);
  const auto entered = runtime.enter();
  probe.app = build({.make_backend = shell::make_gtk_backend});
  const guint poll = g_timeout_add(100, ask_page, &probe);
  const guint deadline = g_timeout_add_seconds(120, [](gpointer data) -> gboolean {
    auto* probe = static_cast<Probe*>(data);
    probe->timed_out = true;
    probe->app->exit(0);
    return G_SOURCE_REMOVE;
  }, &probe);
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

}  // namespace
}  // namespace vk::app
