#pragma once
// A headless application for the bridge's tests, in a private home: sockets, tools and data in a
// temporary folder, the stand-in and the clipboard state fresh, one window "main" showing the
// application's own page, the notification endpoint served as the application serves it, and a
// record of the frontend events the tests look at.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measures.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "lockdown-lite-plugin/notify_handler.h"
#include "lockdown-shared/clipboard.h"
#include "macos-standin/privacy.h"
#include "macos-standin/platform.h"
#include "macos-standin/tools.h"
#include "runtime/time.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "test-files/test_files.h"

namespace vk::lockdown_lite_plugin::testing {

using shell::Json;
using namespace std::chrono_literals;

using test_files::wait_limit;

// Polls `done` (pumping the main thread with `pump` meanwhile) until it holds, or fails naming `what`.
inline ::testing::AssertionResult wait_until(const std::function<bool()>& done, std::string_view what,
                                             const std::function<void()>& pump = {}) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  for (;;) {
    if (pump) pump();
    if (done()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "waited " << wait_limit().count() << " ms for " << what;
    }
    std::this_thread::sleep_for(200us);
  }
}

// Until the endpoint's socket is bound with its final mode.
inline ::testing::AssertionResult wait_for_socket(std::string_view endpoint) {
  const auto path = lockdown_ipc::socket_path(endpoint);
  return wait_until(
      [&] {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
      },
      "the socket of " + std::string(endpoint));
}

// The frontend events of one application, in the order they were emitted.
class EventLog {
 public:
  void listen(shell::App& app, std::initializer_list<std::string_view> names) {
    for (const auto name : names) {
      app.listen(std::string(name), [this, event = std::string(name)](std::uint32_t, const Json& payload) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload.dump());
      });
    }
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::ranges::count_if(events_, [&](const auto& event) { return event.first == name; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Everything a test of the bridge touches, private to the test and fresh.
class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(variable, (home_ / variable).c_str(), 1);
    }
    lockdown_ipc::set_socket_directory(home_ / "ipc");
    lockdown_ipc::AsyncClientManager::reset();
    fresh_surroundings();
  }
  ~Fixture() override {
    end_application();
    lockdown_ipc::set_socket_directory({});
    macos_standin::reset();
    lockdown_shared::clipboard_callbacks::reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_.path, ignored);
  }

  // The stand-in and the clipboard state as before any exam.
  void fresh_surroundings() {
    macos_standin::reset();
    lockdown_shared::clipboard_callbacks::reset();
    // The student has granted the automation permission that the Finder measure needs, as the
    // permission overlay asks before any exam.
    EXPECT_TRUE(macos_standin::set_granted(macos_standin::Privacy::automation, true));
  }

  // Ends the application, its tasks with it, while the clock they sleep on is still there; then
  // forgets the cached clients. A report still in flight at the end caches its client on the
  // application's loops, which the end stops but keeps: the clients go before the loops do.
  void end_application() {
    if (app_) app_->shutdown();
    lockdown_ipc::AsyncClientManager::reset();
    notify_server_.reset();
    notify_.reset();
    app_.reset();
  }

  // The application with these plugins and one window "main" showing its own page.
  void build(std::vector<shell::Plugin> plugins) {
    shell::Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    auto built = builder.worker_threads(2).build(backend_);
    ASSERT_TRUE(built) << built.error().message();
    app_ = *built;
    ASSERT_TRUE(app_->start());
    auto window = app_->create_window({.label = "main", .title = "Test", .inner_size = {800, 600}});
    ASSERT_TRUE(window);
    ASSERT_TRUE((*window)->add_child({.label = "main", .url = shell::WebviewUrl::app("index.html")}, {}, {800, 600}));
    backend_->pump();
  }

  // Serves the notification handler on "lockdown_notify_ipc" as the application's setup step does.
  void serve_notifications() {
    notify_ = std::make_shared<NotifyHandler>(app_);
    notify_server_ = serve(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT, notify_);
    take_undelivered_reports(notify_);
  }
  // A new notification handler in place of the served one, for the connections from now on.
  void renew_notifications() {
    notify_ = std::make_shared<NotifyHandler>(app_);
    notify_server_->register_handler(notify_);
    take_undelivered_reports(notify_);
  }

  std::shared_ptr<lockdown_ipc::IpcServer> serve(std::string_view endpoint,
                                                 std::shared_ptr<lockdown_ipc::RequestHandler> handler) {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(std::string(endpoint));
    server->register_handler(std::move(handler));
    app_->spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server));
    EXPECT_TRUE(wait_for_socket(endpoint));
    return server;
  }

  // Calls a plugin command from the main window's page: "ok: <JSON>" or "error: <text>".
  std::string call(const std::string& command, Json args = Json::object()) {
    auto answer = backend_->wait(backend_->invoke("main", "plugin:lockdown-lite|" + command, std::move(args)),
                                 wait_limit());
    if (!answer) return "no answer";
    return *answer ? "ok: " + (*answer)->dump() : "error: " + answer->error();
  }

  ::testing::AssertionResult wait_for(const std::function<bool()>& done, std::string_view what) {
    return wait_until(done, what, [this] { backend_->pump(); });
  }

  struct Home {
    Home() {
      std::string pattern = (std::filesystem::temp_directory_path() / "vk-bridge-XXXXXX").string();
      path = ::mkdtemp(pattern.data());
    }
    std::filesystem::path operator/(std::string_view name) const { return path / name; }
    std::filesystem::path path;
  };

  Home home_;
  macos_standin::ToolDriver tools_{home_ / "tools"};
  // The watchers' clock. Declared before the application, which the notification handler keeps
  // until the members go, so that no task still sleeps on it when it goes.
  runtime::ManualClock clock_;
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
  std::shared_ptr<NotifyHandler> notify_;
  std::shared_ptr<lockdown_ipc::IpcServer> notify_server_;
  EventLog events_;
};

}  // namespace vk::lockdown_lite_plugin::testing
