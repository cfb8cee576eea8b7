// The end of an application on the real back end while work is still under way on the runtime's
// threads: a page's command and a file the page asked for finish there after the loop has ended,
// and the engine objects they hold (the page's reply, the file's request) are finished and let go
// of on the main thread all the same. This program interposes the engine's release functions to
// see on which thread each one runs.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtk_support.h"
#include "test_support.h"
#include "shell/app.h"
#include "shell/commands.h"

namespace vk::shell {
namespace {

// One engine object finished or let go of, as the interposed functions saw it.
struct Release {
  std::string what;
  bool on_main_thread = false;
  bool after_loop = false;  // once the application's loop had ended
};

struct Releases {
  std::atomic<bool> recording{false};
  std::atomic<bool> loop_ended{false};
  std::thread::id main_thread;
  std::mutex mutex;
  std::vector<Release> seen;
};

// Never destroyed: the interposed functions run until the process's very end.
Releases& releases() {
  static auto* all = new Releases;
  return *all;
}

void record(std::string what) {
  auto& all = releases();
  if (!all.recording) return;
  std::lock_guard lock(all.mutex);
  all.seen.push_back({std::move(what), std::this_thread::get_id() == all.main_thread, all.loop_ended.load()});
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace vk::shell

// The engine's own functions, each recorded before it runs. g_object_unref is every object's:
// only the asset requests are recorded.
extern "C" {

void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  static const auto unref = vk::shell::real<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref");
  vk::shell::record("reply released");
  unref(reply);
}

void(g_object_unref)(gpointer object) {
  static const auto unref = vk::shell::real<void (*)(gpointer)>("g_object_unref");
  if (vk::shell::releases().recording && object && WEBKIT_IS_URI_SCHEME_REQUEST(object))
    vk::shell::record("asset request released");
  unref(object);
}

void webkit_uri_scheme_request_finish_with_response(WebKitURISchemeRequest* request,
                                                    WebKitURISchemeResponse* response) {
  static const auto finish = vk::shell::real<void (*)(WebKitURISchemeRequest*, WebKitURISchemeResponse*)>(
      "webkit_uri_scheme_request_finish_with_response");
  vk::shell::record(std::string("asset request answered ") + webkit_uri_scheme_request_get_path(request));
  finish(request, response);
}

void webkit_uri_scheme_request_finish_error(WebKitURISchemeRequest* request, GError* error) {
  static const auto finish = vk::shell::real<void (*)(WebKitURISchemeRequest*, GError*)>(
      "webkit_uri_scheme_request_finish_error");
  vk::shell::record(std::string("asset request refused ") + webkit_uri_scheme_request_get_path(request));
  finish(request, error);
}

}  // extern "C"

namespace vk::shell {
namespace {

using testing::Gate;

constexpr const char* kPage = R"(<!doctype html><p>ending</p><script>
__VK_BRIDGE__.invoke('hold');
fetch('held.txt');
</script>)";

// The page, and a file whose reading holds its thread until the gate opens.
class HeldAssets : public AssetProvider {
 public:
  HeldAssets(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<bool>> asked)
      : gate_(std::move(gate)), asked_(std::move(asked)) {}
  std::optional<Asset> get(std::string_view path) const override {
    if (path == "/index.html") {
      const std::string_view page = kPage;
      return Asset{{page.begin(), page.end()}, "text/html"};
    }
    if (path != "/held.txt") return std::nullopt;
    *asked_ = true;
    EXPECT_TRUE(gate_->wait()) << "the held file was never let go";
    return Asset{{'o', 'k'}, "text/plain"};
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<std::atomic<bool>> asked_;
};

TEST(GtkEnd, EngineObjectsThatWorkStillHoldsAtTheEndAreReleasedOnTheMainThread) {
  auto backend = make_gtk_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  // Opened by the exit hook: the loop has ended, and the runtime is about to end.
  auto gate = std::make_shared<Gate>();
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<bool>>(false);
  CommandTable table;
  table.async("hold", [gate, running](Invocation&) -> asio::awaitable<std::string> {
    *running = true;
    // Blocks its worker: the command is still at work there when the loop ends.
    EXPECT_TRUE(gate->wait()) << "the held command was never let go";
    co_return "held";
  });
  auto app = Builder()
                 .info({.product_name = "Shell end", .version = "1.2.3"})
                 .assets(std::make_shared<HeldAssets>(gate, asked))
                 .invoke_handler(table)
                 .plugin({.name = "end-watch",
                          .on_run_event =
                              [gate](App&, RunEvent event) {
                                if (event != RunEvent::Exiting) return;
                                releases().loop_ended = true;
                                gate->open();
                              }})
                 .setup([](App& app) -> std::expected<void, std::string> {
                   auto window = app.create_window({.label = "main", .title = "Shell end", .inner_size = {600, 400}});
                   if (!window) return std::unexpected(window.error().message());
                   auto size = (*window)->inner_size();
                   if (!size) return std::unexpected(size.error().message());
                   if (!(*window)->add_child(
                           {.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true}, {}, *size))
                     return std::unexpected(std::string("main web view"));
                   return {};
                 })
                 .build(*backend);
  ASSERT_TRUE(app) << app.error().message();
  releases().main_thread = std::this_thread::get_id();
  releases().recording = true;
  const auto status = testing::run_until(**app, [&] { return *running && *asked; });
  releases().recording = false;
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(*running && *asked) << "the page's command and file were not both under way within 30 s";

  std::vector<Release> seen;
  {
    std::lock_guard lock(releases().mutex);
    seen = releases().seen;
  }
  for (const auto& release : seen) EXPECT_TRUE(release.on_main_thread) << release.what << " on another thread";
  const auto after_loop = [&](std::string_view what) {
    return std::ranges::count_if(seen, [&](const Release& release) {
      return release.after_loop && release.on_main_thread && release.what == what;
    });
  };
  EXPECT_EQ(after_loop("reply released"), 1) << "the held command's reply";
  EXPECT_EQ(after_loop("asset request refused /held.txt"), 1) << "the held file's request, answered as ended";
  EXPECT_GE(after_loop("asset request released"), 1) << "the held file's request";
}

}  // namespace
}  // namespace vk::shell
