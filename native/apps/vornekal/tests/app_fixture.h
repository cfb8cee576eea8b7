#pragma once
// Starts the application on the headless back end, the way `run` does, in a private home and
// runtime directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "grpc-client/network_manager.h"
#include "startup.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "offline_diagnostics.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "state.h"

namespace vk::app::testing {

// An answer as text, so that failures show it: "ok: <JSON>", "error: <text>" or "no answer".
inline std::string text(const std::optional<shell::Answer>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok: " + (*answer)->dump() : "error: " + answer->error();
}

// Makes `name` below the temporary folder this process's home, data, configuration and runtime
// directory, with the IPC sockets below it, and points the backend at an address that refuses at
// once (unless a test points the variables at its own); returns the home.
inline std::filesystem::path enter_private_home(const std::string& name) {
  const auto home = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  lockdown_ipc::set_socket_directory(home / "ipc");
  keep_diagnostics_offline();
  keep_backend_offline();
  grpc_client::reset_static_manager();
  return home;
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the single-instance socket lives below it.
    static int count = 0;
    home_ = enter_private_home("vk-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  }

  void TearDown() override {
    // The application ends here, where its tasks' clocks are still there. Then the cached IPC
    // clients go: a report still in flight at the end caches one on the application's loops,
    // which the end stops but keeps until the application goes.
    if (app_) app_->shutdown();
    lockdown_ipc::AsyncClientManager::reset();
    app_.reset();
    // Detached server tasks may still add a socket meanwhile; what stays behind is only a
    // temporary folder.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // `run` up to the event loop, on the headless back end.
  std::shared_ptr<shell::App> build() {
    app_ = app::build({.make_backend = [this] { return backend_; },
                       .lockdown_lite = {.recovery_log_work_factor = 1, .clock = &watcher_clock_},
                       .io = io_});
    return app_;
  }

  // The setup step as the event loop's start runs it; then the main page loads, as the engine
  // reports it.
  std::shared_ptr<shell::App> start() {
    start_loading();
    if (const auto page = backend_->headless_webview("main")) {
      page->fire_page_load(shell::PageLoadEvent::Kind::Started);
      page->fire_page_load(shell::PageLoadEvent::Kind::Finished);
    }
    return app_;
  }

  // The setup step only: the main page has not finished loading.
  std::shared_ptr<shell::App> start_loading() {
    build();
    EXPECT_TRUE(app_->start());
    backend_->pump();
    return app_;
  }

  AppState& state() { return *app_->state<AppState>(); }

  // Calls a command from the main window's page and waits for its answer, as text.
  std::string call(const std::string& command, shell::Payload args = shell::Json::object()) {
    return text(backend_->wait(backend_->invoke("main", command, std::move(args))));
  }

  // The lockdown watchers' clock: their first checks run, later ones only when a test moves it.
  runtime::ManualClock watcher_clock_;
  // The disk plugin's settings: the machine's own disks unless a test gives it fixture disks.
  io_plugin::Options io_;
  runtime::Runtime runtime_{2};
  runtime::Runtime::EnterGuard entered_{runtime_};
  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
  std::filesystem::path home_;
};

}  // namespace vk::app::testing
