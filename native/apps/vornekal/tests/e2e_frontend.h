#pragma once
// The real application showing the frontend's end-to-end build, as the suites that embed that
// build run it: its context, and a fixture with a private home, the stand-in's tools and the
// folder for screenshots.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app_fixture.h"
#include "context/app_context.h"
#include "gtk_probe.h"
#include "macos-standin/tools.h"
#include "page_driver.h"
#include "runtime/runtime.h"
#include "shell/backend.h"
#include "startup.h"

namespace vk::app::testing {

// The frontend's end-to-end build, embedded into each suite that includes this header.
const context::AssetTable& e2e_assets() noexcept;

// The application context as `run` builds it, with the end-to-end build as its pages.
inline context::AppContext e2e_context() {
  auto context = context::build_app_context();
  context.assets = &e2e_assets();
  return context;
}

// The frontend's `exam` state with one exam on screen, whose details are a plain exam's with
// `changes` over them.
inline shell::Json exam_on_screen(const shell::Json& changes) {
  shell::Json details{{"examId", "0"},
                      {"studentId", "0"},
                      {"orgId", "0"},
                      {"title", ""},
                      {"creatorFullName", ""},
                      {"organizationTitle", ""},
                      {"courseTitle", ""},
                      {"status", 3},
                      {"duration", 0},
                      {"durationSetting", 1},
                      {"startTime", nullptr},
                      {"studentStartTime", nullptr},
                      {"description", ""},
                      {"descriptionHtml", ""},
                      {"openBook", false},
                      {"remoteProctoring", false},
                      {"rightToLeft", false},
                      {"randomizeQuestions", false},
                      {"randomizeChoices", false},
                      {"lockedQuestionOrder", false},
                      {"allowExternalPaste", false},
                      {"externalTools", shell::Json::array()},
                      {"isDemoExam", false}};
  details.update(changes);
  return {{"activeExams", shell::Json::array()},
          {"activeExamsStatus", "SUCCESS"},
          {"selectedActiveExamId", details["examId"]},
          {"examDetails", details},
          {"examDetailStatus", "SUCCESS"},
          {"versionDeprecated", false},
          {"versionCheckFailed", false},
          {"examDetailsSettings", nullptr},
          {"isEditableFieldFocused", false},
          {"isOnlineHandInTriggered", false}};
}

class E2eFrontendTest : public ::testing::Test {
 protected:
  // `name` names the private home below the temporary folder.
  explicit E2eFrontendTest(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    home_ = enter_private_home(name_ + "-" + std::to_string(::getpid()));
    screenshots_ = screenshot_dir();
    // A fresh state folder: nothing is granted, as on a fresh machine.
    tools_.emplace(home_ / "standin");
  }

  void TearDown() override {
    tools_.reset();  // closes the settings windows
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Runs the application with the end-to-end frontend while a driver that `make` gives for it works
  // on a thread of its own: `prepare` before the page gets its test hooks, `drive` after. The loop
  // ends when `drive` returns; a failed test leaves a screenshot.
  template <class Driver>
  void run_application(const shell::Json& hooks, const std::function<Driver(std::shared_ptr<shell::App>)>& make,
                       const std::function<void(Driver&)>& prepare, const std::function<void(Driver&)>& drive) {
    runtime::Runtime runtime(2);
    const auto entered = runtime.enter();
    auto app = build({.make_backend = shell::make_gtk_backend,
                      .build_context = e2e_context,
                      .lockdown_lite = {.recovery_log_work_factor = 1}});
    std::thread driver_thread([&] {
      Driver driver = make(app);
      if (driver.bridge_loaded()) {
        prepare(driver);
        driver.set_test_hooks(hooks);
        drive(driver);
      } else {
        ADD_FAILURE() << "the main page did not load the script bridge";
      }
      if (::testing::Test::HasFailure())
        driver.screenshot_to(screenshots_ / (std::string("failed_") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"));
      app->exit(0);
    });
    const auto status = app->run();
    driver_thread.join();
    ASSERT_TRUE(status) << status.error().message();
  }

  std::string name_;
  std::filesystem::path home_;
  std::filesystem::path screenshots_;
  std::optional<macos_standin::ToolDriver> tools_;
};

}  // namespace vk::app::testing
