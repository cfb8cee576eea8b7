// The real back end under a virtual X server: a window serving a test page from memory through
// the asset scheme; the page calls a sync and an async command, receives an event and channel
// messages sent out of order; a child web view refuses a navigation, reports its loads (a failed
// one never as finished) and refuses a download; a screenshot of the window lands in the test
// output directory; WebKit's website data and cache stay in private folders; a web view goes on
// screen once its first page has committed (or its first navigation is refused), neither before,
// even when shown early, nor only at its load's end, and one hidden before then stays off screen
// until it is shown. A closed child web view leaves neither its engine view nor the shell's object
// behind, and an application that ends leaves no window behind. The loop's end fails a wait for a
// job it never ran, runs the releases of engine objects it still keeps before the engine goes, and
// no job posted to the back end outlives it.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/gtk_testing.h"
#include "shell/plugins.h"
#include "gtk_backend.h"
#include "gtk_support.h"
#include "test_support.h"
#include "loop_end.h"

namespace vk::shell {
namespace {

using testing::Gate;
using testing::run_until;

constexpr const char* main_page = R"(<!doctype html>
<html><body style="background:#1f6f8b;color:white;font:32px sans-serif">
<h1>Shell test page</h1><p id="status">running</p>
<script>
const B = globalThis.__VK_BRIDGE__;
(async () => {
  const r = { window: B.windowLabel, secure: window.isSecureContext && !!crypto.subtle };
  r.sync = await B.invoke('echo_sync', { text: 'a' });
  r.async = await B.invoke('echo_async', { text: 'b' });
  try { await B.invoke('echo_sync', {}); } catch (e) { r.error = e; }
  r.event = await new Promise(async (resolve) => {
    await B.listen('ping', (m) => resolve(m.payload));
    await B.invoke('emit_ping');
  });
  r.channel = await new Promise((resolve) => {
    const got = [];
    const channel = new B.Channel((m) => { got.push(m); if (got.length === 3) resolve(got); });
    B.invoke('stream', { onEvent: channel });
  });
  const module = await import('./shell-bridge.js');
  r.version = await module.getVersion();
  r.fullscreen = await module.currentWindow().isFullscreen();
  r.platform = module.platform();
  document.getElementById('status').textContent = 'done: ' + JSON.stringify(r.channel);
  await B.invoke('report', { results: r });
})().catch((e) => B.invoke('report', { results: { failure: String(e) } }));
</script></body></html>)";

constexpr const char* child_page = R"(<!doctype html>
<html><body style="background:#f4b942;font:24px sans-serif"><p>child web view</p>
<div style="width:1500px;height:8px"></div>
<script>addEventListener('load', () => { location.href = 'https://forbidden.invalid/'; });</script>
</body></html>)";

struct Observed {
  Json results;
  std::vector<std::string> navigations;
  std::vector<std::string> refused;
  std::vector<std::pair<PageLoadEvent::Kind, std::string>> loads;
  bool failed_load_seen = false;
  std::vector<std::string> downloads_asked;
  bool screenshot_taken = false;
  // Every engine view as it was put on screen: the page it showed, and whether one had committed;
  // and the pages of those put on screen only once their load had finished.
  std::vector<std::pair<std::string, bool>> shown;
  std::vector<std::string> shown_after_load;
  std::set<WebKitWebView*> committed;
  std::set<WebKitWebView*> loaded;
  std::optional<bool> hidden_child_on_screen;      // when its first page had loaded
  std::optional<std::array<int, 4>> child_placed;  // x, y, width, height in its window, as last laid out
};

// Records where a web view was laid out in its window ("size-allocate").
void record_placement(GtkWidget* view, GdkRectangle* allocation, gpointer observed) {
  int x = -1;
  int y = -1;
  gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
  static_cast<Observed*>(observed)->child_placed = std::array{x, y, allocation->width, allocation->height};
}

// Records every engine view's commits and finished loads, and every engine view put on screen.
struct ShownRecorder {
  gulong commits, maps;
  explicit ShownRecorder(Observed& observed) {
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    // Runs before the view's own handlers, among them the shell's.
    commits = g_signal_add_emission_hook(
        g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          auto* observed = static_cast<Observed*>(data);
          auto* view = WEBKIT_WEB_VIEW(g_value_get_object(params));
          const auto event = static_cast<WebKitLoadEvent>(g_value_get_enum(&params[1]));
          if (event == WEBKIT_LOAD_COMMITTED) observed->committed.insert(view);
          if (event == WEBKIT_LOAD_FINISHED) observed->loaded.insert(view);
          return TRUE;
        },
        &observed, nullptr);
    maps = g_signal_add_emission_hook(
        g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          GObject* widget = G_OBJECT(g_value_get_object(params));
          if (!WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
          auto* observed = static_cast<Observed*>(data);
          auto* view = WEBKIT_WEB_VIEW(widget);
          const gchar* uri = webkit_web_view_get_uri(view);
          observed->shown.emplace_back(uri ? uri : "", observed->committed.contains(view));
          if (observed->loaded.contains(view)) observed->shown_after_load.emplace_back(uri ? uri : "");
          return TRUE;
        },
        &observed, nullptr);
  }
  ~ShownRecorder() {
    g_signal_remove_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), commits);
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), maps);
  }
};

// The open window titled `title`, if there is one.
GtkWidget* window_titled(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next) {
    const gchar* own = gtk_window_get_title(GTK_WINDOW(item->data));
    if (own && title == own) found = GTK_WIDGET(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// The web views below `widget`, depth first.
std::vector<WebKitWebView*> web_views_in(GtkWidget* widget) {
  if (!widget) return {};
  if (WEBKIT_IS_WEB_VIEW(widget)) return {WEBKIT_WEB_VIEW(widget)};
  if (!GTK_IS_CONTAINER(widget)) return {};
  std::vector<WebKitWebView*> found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next)
    std::ranges::copy(web_views_in(GTK_WIDGET(child->data)), std::back_inserter(found));
  g_list_free(children);
  return found;
}

// The first web view in the window titled `title`.
WebKitWebView* web_view_in(std::string_view title) {
  const auto views = web_views_in(window_titled(title));
  return views.empty() ? nullptr : views.front();
}

// The web view in the window titled `title` whose page's address contains `page`.
WebKitWebView* web_view_showing(std::string_view title, std::string_view page) {
  for (WebKitWebView* view : web_views_in(window_titled(title))) {
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && std::string_view(uri).find(page) != std::string_view::npos) return view;
  }
  return nullptr;
}

void take_screenshot(std::string_view title, const std::filesystem::path& file) {
  GtkWidget* window = window_titled(title);
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (shot) {
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(GtkBackend, PageTalksToNativeSideAndChildReportsItsLoads) {
  // WebKit's folders land here, so that their modes can be checked after the run.
  const auto folders = std::filesystem::temp_directory_path() / ("shell-gui-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folders);
  ::setenv("XDG_DATA_HOME", (folders / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folders / "cache").c_str(), 1);
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  auto observed = std::make_shared<Observed>();
  const char* output = std::getenv("VK_TEST_OUTPUT_DIR");
  std::filesystem::path shot_file = std::filesystem::path(output ? output : ".") / "shell_window.png";
  std::filesystem::create_directories(shot_file.parent_path());
  std::filesystem::remove(shot_file);

  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", main_page).add("/child.html", child_page);
  std::ifstream module_file(SHELL_BRIDGE_JS);
  assets->add("/shell-bridge.js", std::string(std::istreambuf_iterator<char>(module_file), {}));
  Asset broken{{1, 2, 3, 4}, "text/html", Asset::Encoding::Brotli};
  struct BrokenAssets : AssetProvider {
    std::shared_ptr<MemoryAssets> inner;
    Asset broken;
    std::optional<Asset> get(std::string_view path) const override {
      return path == "/broken.html" ? std::optional<Asset>(broken) : inner->get(path);
    }
  };
  auto provider = std::make_shared<BrokenAssets>();
  provider->inner = assets;
  provider->broken = broken;

  // Ends the run once the page has reported and painted, and the child's failed load was seen.
  auto finish_if_done = [observed](App& app) {
    if (observed->results.is_null() || !observed->failed_load_seen || !observed->screenshot_taken ||
        observed->downloads_asked.empty() || !observed->child_placed)
      return;
    app.exit(0);
  };

  CommandTable table;
  table.sync("echo_sync", {"text"}, [](Invocation&, std::string text) { return text; });
  table.async("echo_async", {"text"},
              [](Invocation&, std::string text) -> asio::awaitable<std::string> { co_return text + "!"; });
  table.sync("emit_ping", [](Invocation& inv) { return inv.app().emit("ping", Json{{"n", 1}}); });
  table.sync("stream", {"onEvent"}, [](Invocation& inv, Channel channel) {
    for (std::uint64_t sequence : {2, 0, 1})
      (void)inv.webview()->deliver(ChannelMessage{channel.id(), sequence, "m" + std::to_string(sequence)});
  });
  table.sync("report", {"results"}, [observed](Invocation& inv, Json results) {
    observed->results = std::move(results);
    (void)inv.webview()->evaluate_javascript(
        "requestAnimationFrame(() => requestAnimationFrame(() => __VK_BRIDGE__.invoke('painted')))");
  });
  struct Shot {
    std::shared_ptr<Observed> observed;
    std::shared_ptr<App> app;
    std::filesystem::path file;
    std::function<void(App&)> finish;
  };
  table.sync("painted", [observed, finish_if_done, shot_file](Invocation& inv) {
    // After the frames the page asked for, once the window's pending redraws have run.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          auto* shot = static_cast<Shot*>(data);
          take_screenshot("Shell test", shot->file);
          shot->observed->screenshot_taken = true;
          shot->finish(*shot->app);
          return G_SOURCE_REMOVE;
        },
        new Shot{observed, inv.app_handle(), shot_file, finish_if_done},
        [](gpointer data) { delete static_cast<Shot*>(data); });
  });

  std::weak_ptr<App> weak_app;
  set_gtk_load_failure_observer([observed, &weak_app, finish_if_done](const Webview&, const std::string& url) {
    if (url.find("broken.html") == std::string::npos) return;
    auto app = weak_app.lock();
    // Runs after the engine has finished reporting this load.
    (void)app->backend().post([observed, app, finish_if_done] {
      observed->failed_load_seen = true;
      (void)app->webview("child")->navigate("data:application/octet-stream,binary");  // a download
      finish_if_done(*app);
    });
  });

  auto app =
      Builder()
          .info({.product_name = "Shell test", .version = "1.2.3"})
          .plugin(os_plugin())
          .assets(provider)
          .invoke_handler(table)
          .setup([observed, finish_if_done](App& app) -> std::expected<void, std::string> {
            auto window = app.create_window(
                {.label = "main", .title = "Shell test", .inner_size = {900, 600}, .min_inner_size = Size{690, 500}});
            if (!window) return std::unexpected(window.error().message());
            auto size = (*window)->inner_size();
            if (!size) return std::unexpected(size.error().message());
            if (!(*window)->add_child({.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true}, {},
                                      *size))
              return std::unexpected(std::string("main web view"));
            WebviewConfig child{.label = "child", .url = WebviewUrl::app("child.html")};
            std::weak_ptr<App> weak = app.shared_from_this();
            child.on_navigation = [observed, weak](const std::string& url) {
              observed->navigations.push_back(url);
              if (url.find("forbidden") == std::string::npos) return true;
              observed->refused.push_back(url);
              if (auto app = weak.lock()) (void)app->webview("child")->navigate("app://localhost/broken.html");
              return false;
            };
            child.on_page_load = [observed, weak](const PageLoadEvent& event) {
              observed->loads.emplace_back(event.kind, event.url);
              if (event.kind != PageLoadEvent::Kind::Finished || event.url.find("child.html") == std::string::npos)
                return;
              WebKitWebView* view = web_view_showing("Shell test", "child.html");
              if (!view) return;
              observed->hidden_child_on_screen = gtk_widget_get_mapped(GTK_WIDGET(view));
              g_signal_connect(view, "size-allocate", G_CALLBACK(record_placement), observed.get());
              if (auto app = weak.lock()) (void)app->webview("child")->show();
            };
            child.on_download = [observed, weak, finish_if_done](const DownloadEvent& event) {
              if (event.kind != DownloadEvent::Kind::Requested) return true;
              observed->downloads_asked.push_back(event.url);
              if (auto app = weak.lock()) finish_if_done(*app);
              return false;
            };
            auto added = (*window)->add_child(std::move(child), {20, 300}, {400, 200});
            if (!added) return std::unexpected(std::string("child web view"));
            // Hidden before its first page has arrived, and shown once it has loaded.
            if (!(*added)->hide()) return std::unexpected(std::string("hiding the child web view"));
            return {};
          })
          .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  weak_app = *app;
  std::optional<ShownRecorder> recorder(std::in_place, *observed);
  guint guard = g_timeout_add_seconds(
      120,
      [](gpointer app) -> gboolean {
        static_cast<App*>(app)->exit(2);  // a hang guard only, far beyond any normal run
        return G_SOURCE_REMOVE;
      },
      app->get());

  auto status = (*app)->run();
  g_source_remove(guard);
  recorder.reset();
  set_gtk_load_failure_observer(nullptr);
  ASSERT_EQ(status, 0) << observed->results.dump();

  const Json& r = observed->results;
  EXPECT_EQ(r.value("failure", ""), "");
  EXPECT_EQ(r["window"], "main");
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["sync"], "a");
  EXPECT_EQ(r["async"], "b!");
  EXPECT_EQ(r["error"], "invalid args `text` for command `echo_sync`: command echo_sync missing required key text");
  EXPECT_EQ(r["event"], (Json{{"n", 1}}));
  EXPECT_EQ(r["channel"], (Json{"m0", "m1", "m2"}));
  EXPECT_EQ(r["version"], "1.2.3");
  EXPECT_EQ(r["fullscreen"], false);
  EXPECT_EQ(r["platform"], "macos");

  EXPECT_EQ(observed->refused, std::vector<std::string>{"https://forbidden.invalid/"});
  using Kind = PageLoadEvent::Kind;
  auto loaded = [&](Kind kind, std::string_view page) {
    return std::ranges::count_if(observed->loads, [&](const auto& load) {
      return load.first == kind && load.second.find(page) != std::string::npos;
    });
  };
  EXPECT_EQ(loaded(Kind::Started, "child.html"), 1);
  EXPECT_EQ(loaded(Kind::Finished, "child.html"), 1);
  EXPECT_EQ(loaded(Kind::Finished, "forbidden"), 0);
  EXPECT_EQ(loaded(Kind::Finished, "broken.html"), 0);
  EXPECT_EQ(observed->downloads_asked, std::vector<std::string>{"data:application/octet-stream,binary"});
  EXPECT_TRUE(std::filesystem::exists(shot_file) && std::filesystem::file_size(shot_file) > 0);
  // The two pages load side by side: either may go on screen first.
  std::ranges::sort(observed->shown);
  using Shown = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(observed->shown, (Shown{{"app://localhost/child.html", true}, {"app://localhost/index.html", true}}));
  EXPECT_EQ(observed->hidden_child_on_screen, false);
  // Its page is wider than its place, which it keeps.
  EXPECT_EQ(observed->child_placed, (std::array{20, 300, 400, 200}));

  // Website data and the cache stay in folders only this user may enter, and WebKit uses them.
  const auto data = folders / "data/org.vornekal.shell/webkit";
  const auto cache = folders / "cache/org.vornekal.shell/webkit";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data / "storage"));
  EXPECT_TRUE(std::filesystem::exists(cache / "WebKitCache"));
  std::filesystem::remove_all(folders);
}

TEST(GtkBackend, AClosedChildWebViewIsReleased) {
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  struct Seen {
    std::weak_ptr<Webview> child;
    bool view_finalised = false;
  };
  auto seen = std::make_shared<Seen>();
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", "<p>child</p>");
  // Once its page has loaded, the child is closed.
  const auto close_when_loaded = [seen](const PageLoadEvent& event) {
    if (event.kind != PageLoadEvent::Kind::Finished) return;
    WebKitWebView* view = web_view_in("Shell release");
    if (!view) return;
    // Data is let go only when the view is finalised (a weak reference would see it disposed).
    g_object_set_data_full(G_OBJECT(view), "vk-test-release", seen.get(),
                           [](gpointer data) { static_cast<Seen*>(data)->view_finalised = true; });
    // Outside the engine's load signal.
    g_idle_add(
        [](gpointer data) -> gboolean {
          if (auto child = static_cast<Seen*>(data)->child.lock()) (void)child->close();
          return G_SOURCE_REMOVE;
        },
        seen.get());
  };
  auto app =
      Builder()
          .info({.product_name = "Shell release", .version = "1.2.3"})
          .assets(assets)
          .setup([seen, close_when_loaded](App& app) -> std::expected<void, std::string> {
            auto window = app.create_window({.label = "main", .title = "Shell release", .inner_size = {600, 400}});
            if (!window) return std::unexpected(window.error().message());
            auto child = (*window)->add_child(
                {.label = "child", .url = WebviewUrl::app("index.html"), .on_page_load = close_when_loaded}, {0, 0},
                {300, 200});
            if (!child) return std::unexpected(child.error().message());
            seen->child = *child;
            return {};
          })
          .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  // Until both are gone, or a generous deadline.
  const auto status = run_until(**app, [seen] { return seen->view_finalised && seen->child.expired(); });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(seen->view_finalised) << "the closed child's WebKitWebView is still alive after 30 s";
  EXPECT_TRUE(seen->child.expired()) << "the shell still holds the closed child web view after 30 s";
}

TEST(GtkBackend, AWebViewWhoseFirstPageIsRefusedStillGoesOnScreen) {
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  auto refused = std::make_shared<std::vector<std::string>>();
  auto app =
      Builder()
          .info({.product_name = "Shell refused", .version = "1.2.3"})
          .assets(std::make_shared<MemoryAssets>())
          .setup([refused](App& app) -> std::expected<void, std::string> {
            auto window = app.create_window({.label = "main", .title = "Shell refused", .inner_size = {600, 400}});
            if (!window) return std::unexpected(window.error().message());
            WebviewConfig child{.label = "child", .url = WebviewUrl::external("https://refused.invalid/")};
            child.on_navigation = [refused](const std::string& url) {
              refused->push_back(url);
              return false;
            };
            if (!(*window)->add_child(std::move(child), {0, 0}, {300, 200}))
              return std::unexpected(std::string("child web view"));
            return {};
          })
          .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  bool on_screen = false;
  const auto status = run_until(**app, [&on_screen] {
    WebKitWebView* view = web_view_in("Shell refused");
    return on_screen = view && gtk_widget_get_mapped(GTK_WIDGET(view));
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(*refused, std::vector<std::string>{"https://refused.invalid/"});
  EXPECT_TRUE(on_screen) << "the web view whose first page was refused was not on screen after 30 s";
}

// A web view asked to show before its first page has arrived goes on screen at that page's
// commit: not earlier, with nothing but a blank frame to show, and not only once the load has
// finished, which an image the page still waits for holds back here.
TEST(GtkBackend, AWebViewShownBeforeItsFirstPageGoesOnScreenAtItsCommit) {
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  auto observed = std::make_shared<Observed>();
  // Opened once the application ends; until then the page's image is not there.
  auto held = std::make_shared<Gate>();
  struct HeldImage : AssetProvider {
    std::shared_ptr<Gate> held;
    std::optional<Asset> get(std::string_view path) const override {
      if (path == "/index.html") {
        const std::string_view page = "<p>early</p><img src=held.png>";
        return Asset{{page.begin(), page.end()}, "text/html"};
      }
      if (path != "/held.png") return std::nullopt;
      EXPECT_TRUE(held->wait()) << "the held image was never let go";
      return std::nullopt;
    }
  };
  auto assets = std::make_shared<HeldImage>();
  assets->held = held;
  auto app = Builder()
                 .info({.product_name = "Shell early", .version = "1.2.3"})
                 .assets(assets)
                 .plugin({.name = "release-image",
                          .on_run_event =
                              [held](App&, RunEvent event) {
                                if (event == RunEvent::Exiting) held->open();
                              }})
                 .setup([](App& app) -> std::expected<void, std::string> {
                   auto window = app.create_window({.label = "main", .title = "Shell early", .inner_size = {600, 400}});
                   if (!window) return std::unexpected(window.error().message());
                   auto child = (*window)->add_child({.label = "child", .url = WebviewUrl::app("index.html")}, {0, 0},
                                                     {300, 200});
                   if (!child) return std::unexpected(child.error().message());
                   if (!(*child)->show()) return std::unexpected(std::string("showing the child web view"));
                   return {};
                 })
                 .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  std::optional<ShownRecorder> recorder(std::in_place, *observed);
  const auto status = run_until(**app, [observed] { return !observed->shown.empty(); });
  recorder.reset();
  ASSERT_EQ(status, 0);
  using Shown = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(observed->shown, (Shown{{"app://localhost/index.html", true}}))
      << "the web view is to go on screen once, at its first page's commit";
  EXPECT_TRUE(observed->shown_after_load.empty()) << "the web view went on screen only once its load had finished";
}

TEST(GtkBackend, AnApplicationThatEndsTakesItsWindowsAlong) {
  constexpr const char* title = "Shell ending";
  {
    auto backend = make_gtk_backend();
    ASSERT_TRUE(backend) << backend.error().message();
    auto assets = std::make_shared<MemoryAssets>();
    // A page that keeps asking the engine for navigations, also after the application has ended.
    assets->add("/index.html", "<p>again</p><script>setTimeout(() => location.reload(), 10);</script>");
    App* running = nullptr;
    const auto end_when_loaded = [&running](const PageLoadEvent& event) {
      if (event.kind == PageLoadEvent::Kind::Finished && running) running->exit(0);
    };
    auto app = Builder()
                   .info({.product_name = title, .version = "1.2.3"})
                   .assets(assets)
                   .setup([&](App& app) -> std::expected<void, std::string> {
                     auto window = app.create_window({.label = "main", .title = title, .inner_size = {600, 400}});
                     if (!window) return std::unexpected(window.error().message());
                     auto child = (*window)->add_child(
                         {.label = "child", .url = WebviewUrl::app("index.html"), .on_page_load = end_when_loaded},
                         {0, 0}, {300, 200});
                     if (!child) return std::unexpected(child.error().message());
                     return {};
                   })
                   .build(*backend);
    ASSERT_TRUE(app) << app.error().message();
    running = app->get();
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(2);
          return G_SOURCE_REMOVE;
        },
        running);
    const auto status = (*app)->run();
    if (status != 2) g_source_remove(guard);
    ASSERT_EQ(status, 0) << "the page did not finish loading within 60 s";
  }
  // What the engine still has to say about the page goes nowhere.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
       std::chrono::steady_clock::now() < end;)
    g_main_context_iteration(nullptr, FALSE);
  GList* toplevels = gtk_window_list_toplevels();
  int left = 0;
  for (GList* item = toplevels; item; item = item->next)
    left += g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0;
  g_list_free(toplevels);
  EXPECT_EQ(left, 0) << "the ended application's window is still there";
}

TEST(GtkBackend, AWaitForAJobTheLoopEndedBeforeEndsWithEventLoopEnded) {
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  testing::expect_a_job_queued_at_the_loop_end_fails_its_caller(**backend);
}

// The jobs made and gone (run, or dropped unrun): each job holds one token.
class Tokens {
 public:
  std::function<void()> job() {
    ++made_;
    return [token = std::make_shared<Token>(gone_)] {};
  }
  int made() const { return made_; }
  int gone() const { return gone_; }

 private:
  struct Token {
    explicit Token(std::atomic<int>& gone) : gone(gone) {}
    ~Token() { ++gone; }
    std::atomic<int>& gone;
  };
  std::atomic<int> made_{0};
  std::atomic<int> gone_{0};
};

// A job the back end still holds when it goes is dropped there, never left to GLib's default
// context, whose next iteration would run it against the freed back end: posted to a back end
// whose loop never ran, and from another thread while the loop ends (a narrow race, so many
// times over).
TEST(GtkBackend, NoJobPostedToTheBackEndOutlivesIt) {
  constexpr int kLoopEnds = 300;
  Tokens tokens;
  {
    auto backend = make_gtk_backend();
    ASSERT_TRUE(backend) << backend.error().message();
    ASSERT_TRUE((*backend)->post(tokens.job()));
  }
  EXPECT_EQ(tokens.gone(), tokens.made()) << "a job posted to a back end whose loop never ran outlived it";
  for (int end = 0; end < kLoopEnds && !::testing::Test::HasFailure(); ++end) {
    auto backend = make_gtk_backend();
    ASSERT_TRUE(backend) << backend.error().message();
    std::thread poster;
    const int status = (*backend)->run([&] {
      poster = std::thread([&tokens, posting = backend->get()] {
        while (posting->post(tokens.job())) {
        }
      });
      (*backend)->quit(0);
    });
    poster.join();
    EXPECT_EQ(status, 0);
    backend->reset();
    EXPECT_EQ(tokens.gone(), tokens.made()) << "a job posted as loop " << end << " ended outlived its back end";
  }
  // Whatever GLib still holds runs now, with every back end gone.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A release that a runtime thread hands over while the main thread is busy, kept when the loop
// ends before its turn: the loop's end runs it on the main thread before it lets go of the engine
// and returns, not only once the application has ended.
TEST(GtkBackend, TheLoopsEndRunsTheReleasesItStillKeeps) {
  struct Seen {
    std::atomic<bool> ran{false};
    std::atomic<bool> on_main_thread{false};
  };
  auto seen = std::make_shared<Seen>();
  auto made = make_gtk_backend();
  ASSERT_TRUE(made) << made.error().message();
  auto& backend = static_cast<GtkBackend&>(**made);
  const int status = backend.run([&] {
    std::thread([&] {
      backend.release_on_main_thread([&backend, seen] {
        seen->on_main_thread = backend.is_main_thread();
        seen->ran = true;
      });
    }).join();
    backend.quit(0);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(seen->ran) << "the kept release had not run when the loop's end returned";
  EXPECT_TRUE(seen->on_main_thread);
}

}  // namespace
}  // namespace vk::shell
