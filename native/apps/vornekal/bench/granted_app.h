// The whole application for a GUI bench, as a student's machine runs it once the student has
// granted every permission (no overlay covers the exam page): in a private home of its own, with
// the bench driving its page from a thread of its own while the application's loop runs.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "app_fixture.h"
#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "page_driver.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace vk::app::testing {

// Runs the application in the home "<name>-<pid>", which is removed afterwards, and `drive` on a
// thread named `thread_name` (empty: unnamed) that ends the application when `drive` returns;
// whether `drive` succeeded and the application ended without an error.
inline bool run_granted_app(const std::string& name, const std::string& thread_name, std::chrono::seconds page_deadline,
                            const std::function<bool(PageDriver&)>& drive) {
  runtime::compact_allocator();  // as the executable does first
  const auto home = enter_private_home(name + "-" + std::to_string(::getpid()));
  bool done = false;
  {
    macos_standin::ToolDriver tools(home / "standin");
    for (const auto privacy : macos_standin::kPrivacyPanes)
      if (!macos_standin::set_granted(privacy, true)) return false;
    runtime::Runtime runtime(2);
    const auto entered = runtime.enter();
    auto app = app::build({.make_backend = shell::make_gtk_backend});
    std::thread driver_thread([&] {
      if (!thread_name.empty()) pthread_setname_np(pthread_self(), thread_name.c_str());
      PageDriver driver(app, page_deadline);
      done = drive(driver);
      app->exit(0);
    });
    const auto status = app->run();
    driver_thread.join();
    done = done && status.has_value();
  }
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return done;
}

}  // namespace vk::app::testing
