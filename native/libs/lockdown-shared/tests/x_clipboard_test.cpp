// The X clipboard as the general pasteboard, with xclip as the other program on the same display,
// and the clipboard restriction on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lockdown-shared/clipboard.h"
#include "macos-standin/platform.h"
#include "macos-standin/x_clipboard.h"
#include "runtime/process.h"
#include "runtime/runtime.h"

namespace vk::lockdown_shared {
namespace {

using namespace std::chrono_literals;
using macos_standin::XClipboard;

// xclip waits on whichever program owns the clipboard, this one among them.
constexpr auto kXclipLimit = 20s;

// Runs xclip, failing the test when it does not end within the limit.
std::expected<runtime::Output, runtime::Error> xclip(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xclip");
  auto output = runtime::run({std::move(arguments)}, kXclipLimit);
  if (!output && output.error().kind() == runtime::Error::Kind::TimedOut)
    ADD_FAILURE() << "xclip did not end within " << kXclipLimit.count() << " s";
  return output;
}

// What xclip reads from the clipboard: its output, or nothing when it finds no text.
std::optional<std::string> xclip_paste() {
  auto output = xclip({"-selection", "clipboard", "-o"});
  if (!output || !output->status.success()) return std::nullopt;
  return output->out;
}

class XClipboardTest : public ::testing::Test {
 protected:
  // One connection for the whole suite: Xvfb resets itself when its last client leaves, and
  // refuses connections while it does.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    auto clipboard = XClipboard::connect();
    if (clipboard)
      shared_ = *clipboard;
    else
      connect_error_ = clipboard.error();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs this under xvfb-run)";
    ASSERT_TRUE(shared_) << connect_error_;
    clipboard_ = shared_;
  }
  void TearDown() override {
    clipboard_callbacks::reset();
    macos_standin::reset();
  }

  // xclip copies `text` (as `type`) and serves the clipboard in the foreground until it is
  // killed; returns once another reader sees what xclip offers.
  runtime::Child xclip_copy(const std::string& text, const std::string& type = "UTF8_STRING") {
    const auto file = std::filesystem::temp_directory_path() / ("vk-xclip-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << text;
    runtime::Command command{{"xclip", "-selection", "clipboard", "-t", type, "-i", "-quiet", file.string()}};
    auto child = runtime::Child::spawn(runtime_.executor(), command);
    EXPECT_TRUE(child) << child.error().to_string();
    const auto offered = [&] {
      if (type == "UTF8_STRING") return xclip_paste() == text;
      auto targets = xclip({"-selection", "clipboard", "-o", "-t", "TARGETS"});
      return targets && targets->out.find(type) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!offered()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "xclip did not take the clipboard within 20 s";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::filesystem::remove(file);
    return std::move(*child);
  }

  runtime::Runtime runtime_{1};
  std::shared_ptr<XClipboard> clipboard_;
  static inline std::shared_ptr<XClipboard> shared_;
  static inline std::string connect_error_;
};

TEST_F(XClipboardTest, AnotherProgramReadsOurTextAndWeReadItsText) {
  const std::string ours = "from Vornekal: ünïcödé ✓\nsecond line";
  ASSERT_TRUE(clipboard_->set_text(ours));
  EXPECT_EQ(xclip_paste(), ours);
  EXPECT_EQ(clipboard_->get_text(), ours);

  ASSERT_TRUE(clipboard_->clear());
  EXPECT_EQ(xclip_paste(), std::nullopt) << "a cleared clipboard offers no text";
  EXPECT_FALSE(clipboard_->get_text());

  auto xclip = xclip_copy("from xclip ✓");
  EXPECT_EQ(clipboard_->get_text(), "from xclip ✓");
  (void)xclip.kill();
}

TEST_F(XClipboardTest, AnImageIsNoText) {
  ASSERT_TRUE(clipboard_->clear());
  auto xclip = xclip_copy("\x89PNG\r\n\x1a\n", "image/png");
  const auto text = clipboard_->get_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "The clipboard contents were not available in the requested format");
  (void)xclip.kill();
}

TEST_F(XClipboardTest, TheRestrictionPutsTheApprovedTextBack) {
  macos_standin::use_pasteboard(clipboard_);
  ClipboardBlocker blocker;
  ASSERT_TRUE(blocker.run());
  EXPECT_EQ(xclip_paste(), std::nullopt) << "run clears the clipboard";
  clipboard_callbacks::set_approved_text("approved");
  EXPECT_EQ(xclip_paste(), "approved");

  auto xclip = xclip_copy("copied elsewhere");
  clipboard_callbacks::execute_callbacks();  // what the watcher does on the change
  EXPECT_EQ(xclip_paste(), "approved");
  (void)xclip.kill();
  ASSERT_TRUE(blocker.stop());
  EXPECT_EQ(xclip_paste(), std::nullopt);
}

}  // namespace
}  // namespace vk::lockdown_shared
