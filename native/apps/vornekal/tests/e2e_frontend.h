#pragma once
// The real application showing the frontend's end-to-end build, as the suites that embed that
// build run it: its context, and a fixture with a private home, the stand-in's tools and the
// folder for screenshots.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app_fixture.h"
#include "context/app_context.h"
#include "gtk_probe.h"
#include "macos-standin/tools.h"

namespace vk::app::testing {

// The frontend's end-to-end build, embedded into each suite that includes this header.
const context::AssetTable& e2e_assets() noexcept;

// The application context as `run` builds it, with the end-to-end build as its pages.
inline context::AppContext e2e_context() {
  auto context = context::build_app_context();
  context.assets = &e2e_assets();
  return context;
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

  std::string name_;
  std::filesystem::path home_;
  std::filesystem::path screenshots_;
  std::optional<macos_standin::ToolDriver> tools_;
};

}  // namespace vk::app::testing
