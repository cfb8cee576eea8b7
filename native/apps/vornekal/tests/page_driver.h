#pragma once
// Drives the pages of the real application from a thread of the test while the GTK loop runs on
// the main thread: scripts run in a web view chosen by its address, polls with a deadline that
// fail saying what they waited for, and the frontend's way of calling commands.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gtk_probe.h"
#include "shell/app.h"

namespace vk::app::testing {

// The web view of the main window whose page URI contains `marker` ("app://" for the main page).
inline WebKitWebView* view_showing(const std::string& marker) {
  GtkWindow* window = main_window();
  if (!window) return nullptr;
  return find_web_view(GTK_WIDGET(window), [&](WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string(uri).find(marker) != std::string::npos;
  });
}

class PageDriver {
 public:
  explicit PageDriver(std::shared_ptr<shell::App> app, std::chrono::milliseconds deadline = std::chrono::seconds(30))
      : app_(std::move(app)), deadline_(deadline) {}

  // Runs an async function body in the page showing `marker` and gives its result as JSON text
  // (or "no page"/"failed: ..." when it could not run).
  std::string run(const std::string& marker, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto started = app_->run_on_main_thread([promise, marker, body] {
      WebKitWebView* view = view_showing(marker);
      if (!view) return promise->set_value("no page");
      const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
      webkit_web_view_call_async_javascript_function(
          view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* promise = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              (*promise)->set_value(std::string("failed: ") + (error ? error->message : "?"));
              g_clear_error(&error);
            } else {
              gchar* text = jsc_value_to_string(value);
              (*promise)->set_value(text ? text : "");
              g_free(text);
              g_object_unref(value);
            }
            delete promise;
          },
          new std::shared_ptr<std::promise<std::string>>(promise));
    });
    if (!started) return "failed: the event loop has ended";
    if (future.wait_for(deadline_) != std::future_status::ready) return "failed: no answer from the page";
    return future.get();
  }

  // Polls `body` in the page until it gives `expected`; false (and the last value) at the deadline.
  ::testing::AssertionResult until(const std::string& marker, const std::string& body, const std::string& expected) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + deadline_;
    while (std::chrono::steady_clock::now() < end) {
      last = run(marker, body);
      if (last == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "waited for `" << body << "` to give " << expected << ", last " << last;
  }

  ::testing::AssertionResult until(const std::function<bool()>& done, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + deadline_;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "waited for " << what;
  }

  // Calls a command from the main page as the frontend does: "ok" or "error: <text>".
  std::string command(const std::string& name, const shell::Json& args) {
    const auto answer = run("app://", fmt::format(
        "try {{ await __VK_BRIDGE__.invoke({}, {}); return 'ok'; }} catch (e) {{ return 'error: ' + e; }}",
        shell::Json(name).dump(), args.dump()));
    return answer.starts_with("\"") ? shell::Json::parse(answer).get<std::string>() : answer;
  }

  template <class F>
  auto on_main(F fn) {
    return app_->run_on_main_thread_wait(std::move(fn));
  }

 protected:
  std::shared_ptr<shell::App> app_;
  std::chrono::milliseconds deadline_;
};

}  // namespace vk::app::testing
