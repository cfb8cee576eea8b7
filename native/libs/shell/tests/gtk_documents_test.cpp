// The documents of a web view under the real back end, against a local HTTP server that plays the
// attacker. A call counts only for the document that sent it, by the key its bridge announced: a
// document on its way out calls nothing, whatever address the web view already reports; a key of
// another web view or of an earlier document is refused, also from a frame it was handed to. The
// application's page is left neither by a click nor for an outside page.

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http_test_server/http_test_server.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/gtk_testing.h"
#include "test-files/test_files.h"

namespace vk::shell {
namespace {

using namespace std::chrono_literals;
using http_test_server::HttpTestServer;
using http_test_server::Response;

// Generous: a loaded machine runs several WebKit processes side by side.
const auto kDeadline = test_files::wait_limit();
const std::string kSecret = "the secret";
const std::string kFromAFrame = "Command get_settings_secret not allowed from this frame";
const std::string kFromOutside = "Command get_settings_secret not allowed from this page";

// What the pages and the back end report, for the test's thread to wait on.
class Record {
 public:
  void add(const std::string& what, Json value) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(what, std::move(value));
    changed_.notify_all();
  }

  // The values reported under `what` once there are `count` of them; fewer at the deadline.
  std::vector<Json> wait(const std::string& what, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    std::vector<Json> found;
    changed_.wait_for(lock, kDeadline, [&] {
      found.clear();
      for (const auto& [name, value] : entries_)
        if (name == what) found.push_back(value);
      return found.size() >= count;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> entries_;
};

// Runs the application that `builder` makes while `drive` runs on a thread of its own, and ends
// it when `drive` returns. WebKit keeps its data in a folder of the test's own.
void run_application(Builder builder, const std::function<void(App&)>& drive) {
  const auto folders = std::filesystem::temp_directory_path() / ("shell-documents-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folders);
  ::setenv("XDG_DATA_HOME", (folders / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folders / "cache").c_str(), 1);
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  auto app = builder.build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  std::thread driver([&] {
    drive(**app);
    (*app)->exit(0);
  });
  // A hang guard only, far beyond any normal run (each wait of the test has its own deadline).
  struct Guard {
    App* app;
    bool fired = false;
  } guard{app->get()};
  const guint source = g_timeout_add_seconds(
      240,
      [](gpointer data) -> gboolean {
        auto* guard = static_cast<Guard*>(data);
        guard->fired = true;
        guard->app->exit(2);
        return G_SOURCE_REMOVE;
      },
      &guard);
  auto status = (*app)->run();
  driver.join();
  if (!guard.fired) g_source_remove(source);
  std::filesystem::remove_all(folders);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
}

// The window "main" with the web views `views` in it, the application's commands `table`, and
// the plugin "probe" whose command "secret" counts its callers in `record`.
Builder application(CommandTable table, std::vector<WebviewConfig> views, Record& record) {
  CommandTable probe;
  probe.sync("secret", [&record](Invocation&) {
    record.add("probe secret", nullptr);
    return kSecret;
  });
  table.sync("get_settings_secret", [&record](Invocation& inv) {
    record.add("secret", inv.site().webview_label);
    return kSecret;
  });
  Builder builder;
  builder.info({.product_name = "Documents test", .version = "1.0.0"})
      .plugin(Plugin{.name = "probe", .router = probe})
      .invoke_handler(table)
      .setup([views = std::move(views)](App& app) -> std::expected<void, std::string> {
        auto window = app.create_window({.label = "main", .title = "Documents test", .inner_size = {800, 600}});
        if (!window) return std::unexpected(window.error().message());
        for (const auto& view : views)
          if (auto added = (*window)->add_child(view, {}, {400, 300}); !added)
            return std::unexpected(added.error().message());
        return {};
      });
  return builder;
}

// The application command "report", with which a page's script hands the test what it found as
// `step`.
CommandTable reporting(Record& record) {
  CommandTable table;
  table.sync("report", {"step", "answers"},
             [&record](Invocation&, std::string step, Json answers) { record.add(step, std::move(answers)); });
  return table;
}

// A page that, once started, calls the application's and a plugin's commands without pause; asked
// to redirect, it goes on calling while it sends itself, again and again, to an address of its own
// that redirects to the application's page, and then, once every call is answered, reports to the
// server (until the test has the report) how many calls it sent while a navigation was under way,
// and the answers of all of them.
constexpr const char* kAttacker = R"(<!doctype html><p>attacker</p><script>
const view = new URLSearchParams(location.search).get('view');
const result = { sent: 0, ok: 0, errors: {} };
const answered = [];
let navigating = false;
let burst;
const call = (cmd) => {
  if (navigating) result.sent += 1;
  answered.push(__VK_BRIDGE__.invoke(cmd, {}).then(() => { result.ok += 1; },
                                                   (e) => { result.errors[e] = (result.errors[e] || 0) + 1; }));
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Eight calls a turn, every `interval` ms: with a flood many times larger, the page's later loads
// went unanswered on a busy machine.
const flood = (interval) => setInterval(() => {
  for (let i = 0; i < 4; i++) { call('get_settings_secret'); call('plugin:probe|secret'); }
}, interval);
globalThis.start = () => { burst = flood(20); };
globalThis.redirect = async () => {
  // Once the calls so far are answered, the engine has decided the loads the application asked for
  // before: none of them cancels the page's own.
  clearInterval(burst);
  await Promise.all(answered);
  burst = flood(20);
  // Four redirects, then more (up to sixteen) until a call was judged on its way out: on a loaded
  // machine the native side may judge a turn's calls only after the engine refused its navigation.
  const judgedOnItsWayOut = () => result.errors['Command get_settings_secret not allowed from this frame'] > 0;
  for (let turn = 0; turn < 16 && (turn < 4 || !judgedOnItsWayOut()); turn++) {
    await pause(150);
    navigating = true;
    location.href = '/redirect-' + (turn % 2 ? '307' : '302');
    await pause(500);
    navigating = false;
    if (turn >= 3) await Promise.all(answered);
  }
  clearInterval(burst);
  await Promise.all(answered);
  // Again and again until the test has it: on a loaded machine the engine may still be sending the
  // page to its last address when the report leaves, and then drops the report.
  const report = () => fetch('/report?view=' + view + '&result=' + encodeURIComponent(JSON.stringify(result)))
    .catch(() => {});
  report();
  setInterval(report, 1000);
};
</script>)";

// Runs `script` in the page of `label` once the page has been read (a key is announced before
// that), with the page's own bridge for its report.
void run_in(App& app, const std::string& label, const std::string& script) {
  auto webview = app.webview(label);
  ASSERT_TRUE(webview) << label;
  ASSERT_TRUE(webview->evaluate_javascript(fmt::format(
      "(document.readyState === 'loading' ? new Promise((read) => addEventListener('DOMContentLoaded', read))"
      " : Promise.resolve()).then(() => {{ {} }});",
      script)));
}

// In a web view that shows an outside page, the page's calls while a navigation to the
// application's page is under way (the web view already reports that page as its address) count
// for the outside page, and those of a page on its way out not at all. The web view "main" of the
// window "main", opened on an outside page, stands for an outside page that got into the
// application's main web view.
TEST(GtkDocuments, APageOnItsWayToTheApplicationsPageCallsNothing) {
  auto server = HttpTestServer::start();
  ASSERT_TRUE(server) << server.error();
  Record record;
  (*server)->route("/attack.html", Response::html(kAttacker));
  // Each redirect is held a while (see the driver below), so that the page's calls come while its
  // navigation is under way also when the native side is slow to judge them (the sanitizers'
  // build, a loaded machine).
  (*server)->route("/redirect-302", Response::redirect("app://localhost/index.html", 302).held());
  (*server)->route("/redirect-307", Response::redirect("app://localhost/index.html", 307).held());
  (*server)->route("/report", [&record](const http_test_server::Request& request) {
    const auto query = request.target.substr(request.target.find('?') + 1);
    if (GHashTable* params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr)) {
      const auto* view = static_cast<const gchar*>(g_hash_table_lookup(params, "view"));
      const auto* result = static_cast<const gchar*>(g_hash_table_lookup(params, "result"));
      record.add(std::string("report ") + (view ? view : ""), Json::parse(result ? result : "", nullptr, false));
      g_hash_table_unref(params);
    }
    return Response::text("reported");
  });
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", "<!doctype html><p>the application's page</p>");
  std::vector<WebviewConfig> views;
  for (const char* label : {"main", "child"})
    views.push_back({.label = label, .url = WebviewUrl::external((*server)->url("/attack.html?view=") + label)});
  auto builder = application(CommandTable(), std::move(views), record);
  builder.assets(assets);
  set_gtk_bridge_key_observer([&record](const Webview& webview, const std::string&, const std::string&) {
    record.add("document " + webview.label(), {});
  });

  run_application(std::move(builder), [&](App& app) {
    for (const char* view : {"main", "child"})
      ASSERT_EQ(record.wait(std::string("document ") + view).size(), 1u) << "no bridge in " << view;
    for (const char* view : {"main", "child"}) run_in(app, view, "start();");
    // Meanwhile the application asks for its page there: until the engine has refused that, the
    // web views report the application's page as their address too. Then the pages redirect.
    for (int i = 0; i < 30; ++i) {
      for (const char* view : {"main", "child"}) (void)app.webview(view)->navigate("app://localhost/index.html");
      std::this_thread::sleep_for(50ms);
    }
    std::jthread redirects([&server](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(250ms);
        (*server)->release();
      }
    });
    for (const char* view : {"main", "child"}) run_in(app, view, "redirect();");
    for (const char* view : {"main", "child"}) {
      const auto reports = record.wait(std::string("report ") + view);
      ASSERT_FALSE(reports.empty()) << "no report from the page in " << view << " after "
                                    << record.wait(std::string("document ") + view, 0).size() << " documents";
      const Json& result = reports[0];
      EXPECT_GT(result.value("sent", 0), 0) << view << ": " << result.dump();
      EXPECT_EQ(result.value("ok", -1), 0) << view << ": " << result.dump();
      // Some calls came while the page was on its way out.
      EXPECT_GT(result["errors"].value(kFromAFrame, 0), 0) << view << ": " << result.dump();
    }
  });
  set_gtk_bridge_key_observer(nullptr);
  EXPECT_TRUE(record.wait("secret", 0).empty());
  EXPECT_TRUE(record.wait("probe secret", 0).empty());
}

// A script that announces the first of `keys` as its document's own, calls get_settings_secret
// straight through the message handler with each of them, and reports the answers as `step`.
std::string replay(const std::vector<std::string>& keys, const std::string& step) {
  return fmt::format(R"((async (keys, step) => {{
  const handler = window.webkit.messageHandlers.vk;
  await handler.postMessage(JSON.stringify({{ hello: keys[0], url: location.href }}));
  const answers = [];
  for (const key of keys) {{
    const text = await handler.postMessage(
        JSON.stringify({{ cmd: 'get_settings_secret', args: {{}}, key }}));
    answers.push(JSON.parse(text));
  }}
  await __VK_BRIDGE__.invoke('report', {{ step, answers }});
}})({}, {});)",
                     Json(keys).dump(), Json(step).dump());
}

Json refused(const std::string& text) { return Json{{"err", text}}; }

// A key works only for the document whose bridge announced it: not from the page of another web
// view, not from the next document of the same web view, nor from a frame it was handed to.
TEST(GtkDocuments, AKeyServesOnlyTheDocumentThatAnnouncedIt) {
  auto server = HttpTestServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->route("/keeper.html", Response::html("<!doctype html><p>an outside page</p>"));
  // A frame that announces the key it was handed as that of the page around it, calls with it and
  // passes the answer to its parent.
  (*server)->route("/holder.html", Response::html(R"(<!doctype html><script>
const handler = window.webkit.messageHandlers.vk;
const key = new URLSearchParams(location.search).get('key');
handler.postMessage(JSON.stringify({ hello: key, url: 'app://localhost/index.html' }))
  .then(() => handler.postMessage(JSON.stringify({ cmd: 'get_settings_secret', args: {}, key })))
  .then((text) => parent.postMessage(JSON.parse(text), '*'));
</script>)"));
  Record record;
  set_gtk_bridge_key_observer([&record](const Webview& webview, const std::string& url, const std::string& key) {
    record.add("key " + webview.label(), Json{{"url", url}, {"key", key}});
  });
  CommandTable table = reporting(record);
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", "<!doctype html><p>the application's page</p>");
  auto builder = application(std::move(table),
                             {{.label = "main", .url = WebviewUrl::app("index.html")},
                              {.label = "child", .url = WebviewUrl::external((*server)->url("/keeper.html"))}},
                             record);
  builder.assets(assets).allow_from_any_page("report");

  run_application(std::move(builder), [&](App& app) {
    auto key = [&](const std::string& label, std::size_t nth) {
      const auto keys = record.wait("key " + label, nth);
      return keys.size() >= nth ? keys[nth - 1]["key"].get<std::string>() : std::string("none");
    };
    const std::string first_main = key("main", 1);
    const std::string first_child = key("child", 1);
    ASSERT_NE(first_main, "none");
    ASSERT_NE(first_child, "none");

    // Each web view's key counts in that web view alone.
    run_in(app, "child", replay({first_main, first_child}, "child"));
    EXPECT_EQ(record.wait("child"), (std::vector<Json>{Json{refused(kFromAFrame), refused(kFromOutside)}}));
    run_in(app, "main", replay({first_child, first_main}, "main"));
    EXPECT_EQ(record.wait("main"), (std::vector<Json>{Json{refused(kFromAFrame), Json{{"ok", kSecret}}}}));

    // After the next committed document, the earlier key is dead: in the page itself, and in a
    // frame of another origin that the page hands it to.
    ASSERT_TRUE(app.webview("main")->reload());
    const std::string second_main = key("main", 2);
    ASSERT_NE(second_main, "none");
    run_in(app, "main", replay({first_main, second_main}, "main reloaded"));
    EXPECT_EQ(record.wait("main reloaded"), (std::vector<Json>{Json{refused(kFromAFrame), Json{{"ok", kSecret}}}}));
    run_in(app, "main",
           fmt::format(R"((async () => {{
  const answer = new Promise((resolve) => addEventListener('message', (event) => resolve(event.data), {{ once: true }}));
  const frame = document.createElement('iframe');
  frame.src = {};
  document.body.append(frame);
  await __VK_BRIDGE__.invoke('report', {{ step: 'frame', answers: [await answer] }});
}})();)",
                       Json((*server)->url("/holder.html?key=") + first_main).dump()));
    EXPECT_EQ(record.wait("frame"), std::vector<Json>{Json{refused(kFromAFrame)}});

    run_in(app, "child", "location.href = '/keeper.html?next';");
    const std::string second_child = key("child", 2);
    ASSERT_NE(second_child, "none");
    run_in(app, "child", replay({first_child, second_child}, "child next"));
    EXPECT_EQ(record.wait("child next"), (std::vector<Json>{Json{refused(kFromAFrame), refused(kFromOutside)}}));
  });
  set_gtk_bridge_key_observer(nullptr);
  EXPECT_EQ(record.wait("secret", 0).size(), 2u) << "only the main page's own calls get the secret";
}

// A document's key comes from the first announcement after its commit that names it: a late one
// of the page that has just left, naming that page, is not taken, even when it is the first to
// arrive (handed in here at the commit, as the engine gives no way to delay a page's message); the
// bridge's own announcement that follows is.
TEST(GtkDocuments, ALateAnnouncementOfThePageThatLeftGivesNoKey) {
  Record record;
  set_gtk_bridge_key_observer([&record](const Webview& webview, const std::string& url, const std::string& key) {
    record.add("key " + webview.label(), Json{{"url", url}, {"key", key}});
  });
  // The announcement the page that left would have made, handed in when "second.html" commits.
  std::mutex late_mutex;
  std::optional<std::string> late;
  set_gtk_commit_observer([&](Webview& webview, const std::string& url) {
    std::lock_guard lock(late_mutex);
    if (webview.label() == "main" && url.ends_with("/second.html") && late) post_gtk_page_message(webview, *late);
  });
  CommandTable table = reporting(record);
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", "<!doctype html><p>the application's page</p>");
  assets->add("/second.html", "<!doctype html><p>the application's next page</p>");
  auto builder = application(std::move(table), {{.label = "main", .url = WebviewUrl::app("index.html")}}, record);
  builder.assets(assets);

  run_application(std::move(builder), [&](App& app) {
    const auto keys = [&](std::size_t count) { return record.wait("key main", count); };
    const auto first = keys(1);
    ASSERT_EQ(first.size(), 1u) << "no key from the first page";
    const auto left = first[0]["key"].get<std::string>();
    {
      std::lock_guard lock(late_mutex);
      late = Json{{"hello", left}, {"url", first[0]["url"]}}.dump();
    }
    ASSERT_TRUE(app.webview("main")->navigate("app://localhost/second.html"));
    const auto both = keys(2);
    ASSERT_EQ(both.size(), 2u) << "no key from the next page";
    EXPECT_EQ(both[1]["url"], "app://localhost/second.html");
    const auto own = both[1]["key"].get<std::string>();
    ASSERT_NE(own, left) << "the page that left gave the next page its key";
    run_in(app, "main", replay({own, left}, "next page"));
    EXPECT_EQ(record.wait("next page"), (std::vector<Json>{Json{Json{{"ok", kSecret}}, refused(kFromAFrame)}}));
  });
  set_gtk_commit_observer(nullptr);
  set_gtk_bridge_key_observer(nullptr);
}

// The application's page stays in its web view: a link or a form (clicked by a script here; the
// application's own test clicks with the pointer) moves it nowhere, its script loads no other
// page of the application, and an outside page the page or the application asks for never
// replaces it. Only the application loads its pages there.
TEST(GtkDocuments, TheApplicationsPageIsLeftNeitherByAClickNorForAnOutsidePage) {
  auto server = HttpTestServer::start();
  ASSERT_TRUE(server) << server.error();
  for (const char* path : {"/link", "/form", "/asked"})
    (*server)->route(path, Response::html("<!doctype html><p>an outside page</p>"));
  (*server)->route("/script", Response::html("<!doctype html><p>an outside page</p>").held());
  (*server)->route("/to-blank", Response::redirect("about:blank"));
  Record record;
  set_gtk_navigation_observer(
      [&record](const Webview&, const std::string& url, bool allowed) { record.add("navigation " + url, allowed); });
  set_gtk_load_failure_observer([&record](const Webview&, const std::string& url) { record.add("failed " + url, {}); });
  set_gtk_bridge_key_observer(
      [&record](const Webview&, const std::string& url, const std::string&) { record.add("document " + url, {}); });
  CommandTable table = reporting(record);
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", "<!doctype html><p>the application's page</p><script>globalThis.mark = 1;</script>");
  assets->add("/other.html", "<!doctype html><p>another page of the application</p>");
  auto builder = application(std::move(table), {{.label = "main", .url = WebviewUrl::app("index.html")}}, record);
  builder.assets(assets);

  run_application(std::move(builder), [&](App& app) {
    auto decided = [&](const std::string& url, std::size_t nth = 1) {
      const auto decisions = record.wait("navigation " + url, nth);
      return decisions.size() < nth ? Json("not asked") : decisions[nth - 1];
    };
    ASSERT_EQ(record.wait("document app://localhost/index.html").size(), 1u);
    const auto click = [&](const std::string& href) {
      run_in(
          app, "main",
          fmt::format("{{ const a = document.createElement('a'); a.href = {}; document.body.append(a); a.click(); }}",
                      Json(href).dump()));
    };
    click((*server)->url("/link"));
    EXPECT_EQ(decided((*server)->url("/link")), false);
    click("other.html");
    EXPECT_EQ(decided("app://localhost/other.html"), false);
    click((*server)->url("/to-blank"));
    EXPECT_EQ(decided((*server)->url("/to-blank")), false);
    run_in(app, "main",
           fmt::format("{{ const f = document.createElement('form'); f.method = 'post'; f.action = {};"
                       "document.body.append(f); f.submit(); }}",
                       Json((*server)->url("/form")).dump()));
    EXPECT_EQ(decided((*server)->url("/form")), false);
    run_in(app, "main", "location.href = 'app://localhost/other.html?script';");
    EXPECT_EQ(decided("app://localhost/other.html?script"), false);

    // The engine cannot tell a frame inside the page from the main frame before the answer
    // comes: an outside page is let go and refused once its answer is there.
    run_in(app, "main", fmt::format("location.href = {};", Json((*server)->url("/script")).dump()));
    EXPECT_EQ(decided((*server)->url("/script")), true);
    // Meanwhile the application's page calls on: no such page replaces it.
    EXPECT_TRUE((*server)->wait_for_requests(1));
    run_in(app, "main", "__VK_BRIDGE__.invoke('report', { step: 'meanwhile', answers: [] });");
    EXPECT_EQ(record.wait("meanwhile").size(), 1u);
    (*server)->release();
    EXPECT_EQ(record.wait("failed " + (*server)->url("/script")).size(), 1u);
    ASSERT_TRUE(app.webview("main")->navigate((*server)->url("/asked")));
    EXPECT_EQ(decided((*server)->url("/asked")), true);
    EXPECT_EQ(record.wait("failed " + (*server)->url("/asked")).size(), 1u);

    // Still the first document.
    run_in(app, "main", "__VK_BRIDGE__.invoke('report', { step: 'mark', answers: [globalThis.mark ?? null] });");
    EXPECT_EQ(record.wait("mark"), std::vector<Json>{Json{1}});
    for (const auto& request : (*server)->requests())
      EXPECT_TRUE(request.path == "/script" || request.path == "/asked") << request.target;

    // A document that comes without an answer to judge gives way to the application's page again,
    // and gets no bridge meanwhile.
    for (const std::string& target : {std::string("about:blank"), (*server)->url("/to-blank")}) {
      const auto shown = record.wait("document app://localhost/index.html", 0).size();
      run_in(app, "main", fmt::format("location.href = {};", Json(target).dump()));
      EXPECT_EQ(record.wait("document app://localhost/index.html", shown + 1).size(), shown + 1) << target;
      EXPECT_TRUE(record.wait("document " + target, 0).empty()) << target;
    }

    // The application loads another of its pages.
    ASSERT_TRUE(app.webview("main")->navigate("app://localhost/other.html"));
    EXPECT_EQ(decided("app://localhost/other.html", 2), true);
    EXPECT_EQ(record.wait("document app://localhost/other.html").size(), 1u);
  });
  set_gtk_navigation_observer(nullptr);
  set_gtk_load_failure_observer(nullptr);
  set_gtk_bridge_key_observer(nullptr);
}

}  // namespace
}  // namespace vk::shell
