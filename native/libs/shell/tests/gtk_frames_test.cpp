// The frames of a page under the real back end: the application's main page holds a frame of
// another origin (a page on 127.0.0.1), one of its own origin (srcdoc) and an empty one
// (about:blank). Each calls the main page's commands through its own window's message handler
// and is refused; the main frame's calls go through.

#include <gtest/gtest.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "http_test_server/http_test_server.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/plugins.h"

namespace vk::shell {
namespace {

using http_test_server::HttpTestServer;
using http_test_server::Response;

// Calls each command once through `handler` and gives `report` the answers by command.
constexpr const char* kProbe = R"((async (handler, report) => {
  const tries = {
    get_settings_secret: {},
    'plugin:store|load': { path: 'probe.json' },
    'plugin:event|listen': { event: 'ping', target: { kind: 'Any' }, handler: 1 },
    set_clipboard_text: { text: 'taken' },
  };
  const answers = {};
  for (const [cmd, args] of Object.entries(tries)) {
    try {
      answers[cmd] = JSON.parse(await handler(cmd, args));
    } catch (e) {
      answers[cmd] = { thrown: String(e) };
    }
  }
  report(answers);
}))";

// What a frame runs: the probe through its own window's handler, the answers to the main page.
std::string frame_script(std::string_view name) {
  // The probe goes in as an argument, so fmt leaves its braces alone, while the braces written
  // here are doubled. The result is one expression that calls the probe with two functions: one
  // posts the command as JSON text to this window's own handler and hands back the promise the
  // probe awaits, the other sends the answers to the parent. `name` is pasted between single
  // quotes unescaped, so it must hold no quote or backslash.
  return fmt::format(
      "({})((cmd, args) => window.webkit.messageHandlers.vk.postMessage(JSON.stringify({{ cmd, args }})),"
      " (answers) => parent.postMessage({{ frame: '{}', answers }}, '*'));",
      kProbe, name);
}

// The page gathers one set of answers per frame under its name, its own under `main`, and calls
// `report` only when all four are in. The message listener is added before any frame exists, so no
// answer can arrive unheard.
std::string main_page(const std::string& cross_origin_url) {
  // Dumping the address and the scripts as JSON makes each a quoted JavaScript string. The closing
  // script tag is put together from two pieces because the HTML parser would otherwise end the
  // outer script there. The main page's calls are wrapped into `ok` or `err` JSON text, since the
  // probe parses what its handler returns.
  return fmt::format(R"(<!doctype html>
<html><body><p>frames</p>
<script>
const B = globalThis.__VK_BRIDGE__;
const results = {{}};
const done = () => {{
  if (Object.keys(results).length === 4) B.invoke('report', {{ results }});
}};
addEventListener('message', (event) => {{
  results[event.data.frame] = event.data.answers;
  done();
}});
const probe = {probe};
probe((cmd, args) => B.invoke(cmd, args).then((ok) => JSON.stringify({{ ok }}), (err) => JSON.stringify({{ err }})),
      (answers) => {{ results.main = answers; done(); }});

const cross = document.createElement('iframe');
cross.src = {cross_origin_url};
document.body.append(cross);

const own = document.createElement('iframe');
own.srcdoc = '<script>' + {own_script} + '<' + '/script>';
document.body.append(own);

const blank = document.createElement('iframe');
document.body.append(blank);
blank.contentWindow.eval({blank_script});
</script></body></html>)",
                     fmt::arg("probe", kProbe), fmt::arg("cross_origin_url", Json(cross_origin_url).dump()),
                     fmt::arg("own_script", Json(frame_script("same-origin")).dump()),
                     fmt::arg("blank_script", Json(frame_script("about:blank")).dump()));
}

TEST(GtkFrames, OnlyTheMainFrameCallsCommands) {
  // The process id keeps test processes running side by side out of each other's folders. The
  // variables naming them are set before the back end is made, because GLib looks up these folders
  // once and keeps the answer.
  const auto folders = std::filesystem::temp_directory_path() / ("shell-frames-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folders);
  ::setenv("XDG_DATA_HOME", (folders / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (folders / "cache").c_str(), 1);
  auto server = HttpTestServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->route("/probe.html",
                   Response::html("<!doctype html><script>" + frame_script("cross-origin") + "</script>"));
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();

  auto assets = std::make_shared<MemoryAssets>();
  // The server has to be running by now, as its address is written into the page.
  assets->add("/index.html", main_page((*server)->url("/probe.html")));
  auto results = std::make_shared<Json>();
  CommandTable table;
  // A frame that got through would receive this very text, so a missing refusal shows up in the
  // comparison below.
  table.sync("get_settings_secret", [](Invocation&) { return std::string("the secret"); });
  table.sync("set_clipboard_text", [](Invocation&) {});
  // Reached only with all four sets of answers, so exit status 0 means that every frame has
  // finished its probe.
  table.sync("report", {"results"}, [results](Invocation& inv, Json reported) {
    *results = std::move(reported);
    inv.app().exit(0);
  });
  auto app = Builder()
                 .info({.product_name = "Frames test", .version = "1.0.0"})
                 .plugin(store_plugin())
                 .assets(assets)
                 .invoke_handler(table)
                 .setup([](App& app) -> std::expected<void, std::string> {
                   auto window = app.create_window({.label = "main", .title = "Frames test", .inner_size = {800, 600}});
                   if (!window) return std::unexpected(window.error().message());
                   WebviewConfig main{.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true};
                   if (!(*window)->add_child(std::move(main), {}, {800, 600}))
                     return std::unexpected(std::string("main web view"));
                   return {};
                 })
                 .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  guint guard = g_timeout_add_seconds(
      120,
      [](gpointer app) -> gboolean {
        static_cast<App*>(app)->exit(2);  // a hang guard only, far beyond any normal run
        return G_SOURCE_REMOVE;
      },
      app->get());
  auto status = (*app)->run();
  g_source_remove(guard);
  // Removed before the assertions, since a failing one returns from the test at once.
  std::filesystem::remove_all(folders);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(*status, 0) << "no report from every frame within 120 s: " << results->dump();

  const Json& main = (*results)["main"];
  EXPECT_EQ(main["get_settings_secret"], (Json{{"ok", "the secret"}}));
  // Only success is checked for the two plugin commands, not the value they return.
  EXPECT_TRUE(main["plugin:store|load"].contains("ok")) << main.dump();
  EXPECT_TRUE(main["plugin:event|listen"].contains("ok")) << main.dump();
  // The handler returns nothing, which reaches the page as null.
  EXPECT_EQ(main["set_clipboard_text"], (Json{{"ok", nullptr}}));
  // These names must match the ones given to `frame_script`, which are the keys of the results.
  for (const char* frame : {"cross-origin", "same-origin", "about:blank"}) {
    for (const char* command :
         {"get_settings_secret", "plugin:store|load", "plugin:event|listen", "set_clipboard_text"}) {
      // The whole answer is compared: for `get_settings_secret` it is `err` with "Command
      // get_settings_secret not allowed from this frame". A call that failed in another way is
      // recorded under `thrown` and does not pass as a refusal.
      const Json refused{{"err", fmt::format("Command {} not allowed from this frame", command)}};
      EXPECT_EQ((*results)[frame][command], refused) << frame << " " << command;
    }
  }
}

}  // namespace
}  // namespace vk::shell
