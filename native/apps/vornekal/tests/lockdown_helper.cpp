// The program as its main runs it (run_program), whose main page starts and stops the lockdown as
// the frontend does, with the lockdown bridge's run_all and stop_all commands: only the
// application itself reaches its lockdown. A thread of the program watches the folder named by the
// first argument: once the file "start" exists there, the page asks for the start of the default
// lockdown and the thread creates "start-asked"; once "stop" exists (and the start has been
// answered), the page asks for the stop and the thread creates "stop-asked". A failure there ends
// the program with status 2.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "gtk_probe.h"
#include "helper_program.h"
#include "shell/backend.h"
#include "startup.h"

namespace {

namespace fs = std::filesystem;
using vk::app::testing::give_up;
using vk::app::testing::wait_for;

// Runs the async function `body` in the main page on the GTK main loop: its result as text, or a
// text that begins with "failed: ".
std::string in_main_page(const std::string& body) {
  struct Call {
    std::string body;
    std::promise<std::string> answer;
  };
  auto* call = new Call{body, {}};
  auto answer = call->answer.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::shared_ptr<Call> call(static_cast<Call*>(data));
        GtkWindow* window = vk::app::testing::main_window();
        WebKitWebView* view = window ? vk::app::testing::find_web_view(
                                           GTK_WIDGET(window),
                                           [](WebKitWebView* view) {
                                             const gchar* uri = webkit_web_view_get_uri(view);
                                             return uri && std::string(uri).starts_with("app://");
                                           })
                                     : nullptr;
        if (!view) {
          call->answer.set_value("failed: no main page");
          return G_SOURCE_REMOVE;
        }
        vk::app::testing::call_in_page(view, call->body,
                                       [call](std::string text) { call->answer.set_value(std::move(text)); });
        return G_SOURCE_REMOVE;
      },
      call);
  if (answer.wait_for(vk::test_files::wait_limit(std::chrono::seconds(120))) != std::future_status::ready)
    give_up("the main loop did not run the page's call");
  return answer.get();
}

void create(const fs::path& file) {
  if (!std::ofstream(file).good()) give_up("cannot create " + file.string());
}

// The page keeps the command's promise, answered or refused, to be awaited later.
void drive_page(const fs::path& folder) {
  wait_for([] { return in_main_page("return typeof __VK_BRIDGE__;") == "object"; }, "the main page's bridge");
  wait_for([&] { return fs::exists(folder / "start"); }, (folder / "start").string());
  const auto start = in_main_page(R"js(
    globalThis.__vkStart = __VK_BRIDGE__
      .invoke('plugin:lockdown-lite|run_all', { orgId: 1, studentId: 2, lockdown: true, clipboard: true })
      .then(() => 'ok', (e) => 'error: ' + e);
    return 'asked';)js");
  if (start != "asked") give_up("the page did not ask for the start: " + start);
  create(folder / "start-asked");
  wait_for([&] { return fs::exists(folder / "stop"); }, (folder / "stop").string());
  const auto started = in_main_page("return await globalThis.__vkStart;");
  if (started != "ok") give_up("the start was not answered with success: " + started);
  const auto stop = in_main_page(R"js(
    globalThis.__vkStop = __VK_BRIDGE__
      .invoke('plugin:lockdown-lite|stop_all', { lockdown: true, clipboard: true })
      .then(() => 'ok', (e) => 'error: ' + e);
    return 'asked';)js");
  if (stop != "asked") give_up("the page did not ask for the stop: " + stop);
  create(folder / "stop-asked");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) give_up("usage: lockdown_helper <folder whose files start and stop the lockdown>");
  std::thread(drive_page, fs::path(argv[1])).detach();
  vk::app::run_program({.make_backend = vk::shell::make_gtk_backend});
}
