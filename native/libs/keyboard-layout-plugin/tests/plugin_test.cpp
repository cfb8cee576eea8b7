/*
 * Runs the plugin inside a complete application and checks the text a page would get back. Each
 * case enters as an invoke from the webview, goes through the plugin's router and returns as one
 * string, compared whole. The fixture must have built and started the app and added the webview
 * before the first call.
 */
#include "keyboard-layout-plugin/plugin.h"

#include <gtest/gtest.h>

#include "shell/headless.h"

namespace vk::keyboard_layout_plugin {
namespace {

using shell::Json;

// The plugin alone on the headless back end, whose default check lets the application's own
// page reach it: the router's answers as a caller that is allowed to call it gets them.
class KeyboardLayoutPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::Builder().plugin(init()).worker_threads(1).build(backend_);
    // A failed fatal assertion leaves SetUp here, before the empty result is dereferenced, and the
    // test body is then skipped.
    ASSERT_TRUE(built);
    app_ = *built;
    ASSERT_TRUE(app_->start());
    auto window = app_->create_window({.label = "main", .title = "Test", .inner_size = {800, 600}});
    ASSERT_TRUE(window);
    // call() invokes from the label "main", so renaming this webview means changing it there too.
    ASSERT_TRUE((*window)->add_child({.label = "main", .url = shell::WebviewUrl::app("index.html")}, {}, {800, 600}));
    backend_->pump();
  }

  std::string call(const std::string& command, Json args) {
    const auto answer = backend_->wait(backend_->invoke("main", "plugin:keyboard-layout|" + command, std::move(args)));
    // Two layers are unwrapped: whether an answer came at all, then whether it holds a value or an
    // error. The prefix keeps a success from matching an expected error.
    if (!answer) return "no answer";
    return *answer ? "ok: " + (*answer)->dump() : "error: " + answer->error();
  }

  std::shared_ptr<shell::HeadlessBackend> backend_ = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app_;
};

TEST_F(KeyboardLayoutPlugin, AnswersEveryCallWithItsPlatformError) {
  // Spelled out instead of built from kOnlyOnWindows, so a changed wording fails here.
  const std::string windows = "error: This command is only available on Windows.";
  const std::string missing =
      "error: invalid args `layoutId` for command `set_keyboard_layout`: command set_keyboard_layout missing required "
      "key layoutId";
  // An empty layoutId is still text, so it passes the argument check and gets the platform error;
  // an absent, null or integer one stops at that check.
  const struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"get_keyboard_layouts", Json::object(), windows},
      {"get_keyboard_layouts", Json{{"layoutId", "00000409"}}, windows},
      {"set_keyboard_layout", Json{{"layoutId", "00000409"}}, windows},
      {"set_keyboard_layout", Json{{"layoutId", ""}}, windows},
      {"set_keyboard_layout", Json::object(), missing},
      {"set_keyboard_layout", Json{{"layoutId", nullptr}},
       "error: invalid args `layoutId` for command "
       "`set_keyboard_layout`: invalid type: null, expected a string"},
      {"set_keyboard_layout", Json{{"layoutId", 5}},
       "error: invalid args `layoutId` for command "
       "`set_keyboard_layout`: invalid type: integer `5`, expected a string"},
      {"list_layouts", Json::object(), "error: Command list_layouts not found"},
  };
  // Twice: nothing is remembered between calls.
  for (int round = 0; round < 2; ++round) {
    // call() takes its arguments by value, so the second round sends the same ones.
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(kOnlyOnWindows.size(), 42U);
}

}  // namespace
}  // namespace vk::keyboard_layout_plugin
