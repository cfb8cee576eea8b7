#pragma once
// A headless application with one window "main" whose main web view shows the application's
// own page, and a child web view "child" showing a remote page; and a gate that holds a thread
// until the test lets it go.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/headless.h"
#include "test-files/test_files.h"

namespace vk::shell::testing {

// Opened once; a wait for it gives up after the tests' time limit.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, test_files::wait_limit(), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct HeadlessApp {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::shared_ptr<App> app;

  // Builds the application from `builder`, starts it and opens the two web views.
  explicit HeadlessApp(Builder builder = Builder()) {
    auto built = builder.worker_threads(2).build(backend);
    if (!built) throw std::runtime_error(built.error().message());
    app = *built;
    if (auto started = app->start(); !started) throw std::runtime_error(started.error().message());
    auto window = app->create_window({.label = "main", .title = "Test", .inner_size = {1200, 800}});
    if (!window) throw std::runtime_error(window.error().message());
    (void)(*window)->add_child({.label = "main", .url = WebviewUrl::app("index.html"), .auto_resize = true}, {},
                               {1200, 800});
    (void)(*window)->add_child({.label = "child", .url = WebviewUrl::external("https://example.org/")}, {0, 100},
                               {600, 700});
    backend->pump();
  }

  ~HeadlessApp() {
    if (app) app->shutdown();
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  Answer call(std::string_view webview, std::string command, Payload payload = Json::object()) {
    auto answer = backend->wait(backend->invoke(webview, std::move(command), std::move(payload)));
    if (!answer) return std::unexpected(std::string("no answer"));
    return *answer;
  }
  std::shared_ptr<HeadlessWebview> webview(std::string_view label) { return backend->headless_webview(label); }
};

}  // namespace vk::shell::testing
