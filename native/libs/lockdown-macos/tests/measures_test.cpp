// The preference, installation and sleep measures against the stand-in tools and real children.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#include "lockdown-macos/assistant_blocker.h"
#include "lockdown-macos/installed_checker.h"
#include "lockdown-macos/power_button_blocker.h"
#include "lockdown-macos/sleep_blocker.h"
#include "lockdown-macos/text_replacement_blocker.h"
#include "macos-standin/platform.h"
#include "macos-standin/system.h"
#include "macos-standin/tools.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::lockdown_macos {
namespace {

using macos_standin::ToolCall;

// Gives each test its own tool directory and a driver whose recorded calls are compared with exact
// argument lists.
class MeasuresTest : public ::testing::Test {
 protected:
  MeasuresTest() {
    static std::atomic<int> counter;
    // The process id keeps test programs that run side by side apart, and the counter does the
    // same for fixtures within one program.
    dir_ = std::filesystem::temp_directory_path() /
           ("vk-measures-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    tools_.emplace(dir_);
  }
  ~MeasuresTest() override {
    // The driver goes before the directory it was given, so that it does not outlive its files.
    tools_.reset();
    std::filesystem::remove_all(dir_);
    macos_standin::reset();
  }

  // Runs the task for at most the wait limit; one still running then fails the test.
  template <class T>
  T run(asio::awaitable<T> task) {
    // The result is empty when the 30 seconds pass first. A void task has no value to unwrap, so
    // for it only the check applies.
    auto done = runtime_.block_on(runtime::timeout(std::chrono::seconds(30), std::move(task)));
    if (!done) throw std::runtime_error("the task did not end within the wait limit");
    if constexpr (!std::is_void_v<T>) return std::move(*done);
  }

  std::filesystem::path dir_;
  // Optional, because it is built once dir_ is known and has to end before dir_ is deleted.
  std::optional<macos_standin::ToolDriver> tools_;
  runtime::Runtime runtime_{2};
};

TEST_F(MeasuresTest, AssistantSettingRoundTrips) {
  // A failed read and a setting that is off are different results: this line expects an error,
  // while the comparison with false below needs a successful read whose value is false.
  EXPECT_FALSE(run(assistant_blocker::is_enabled())) << "a key never set cannot be read";
  EXPECT_TRUE(run(assistant_blocker::set_enabled(false)));
  EXPECT_EQ(run(assistant_blocker::is_enabled()), false);
  EXPECT_TRUE(run(assistant_blocker::set_enabled(true)));
  EXPECT_EQ(run(assistant_blocker::is_enabled()), true);
  const std::vector<std::string> read{"read", "com.apple.assistant.support", "Assistant Enabled"};
  EXPECT_EQ(tools_->calls(),
            (std::vector<ToolCall>{
                {"defaults", read},
                {"defaults", {"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "false"}},
                {"defaults", read},
                {"defaults", {"write", "com.apple.assistant.support", "Assistant Enabled", "-bool", "true"}},
                {"defaults", read},
            }));
}

TEST_F(MeasuresTest, AReadOfAnyNumberCounts) {
  // The blanks and the newline around the number are dropped, as the error text below names a bare
  // 300. That value is refused, while 2 is accepted and counts as true, so the setting is not
  // limited to 0 and 1.
  tools_->answer("defaults", {0, "  300\n", ""}, "read");
  const auto too_big = run(assistant_blocker::is_enabled());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "Failed to parse value: 300");
  tools_->answer("defaults", {0, "2\n", ""}, "read");
  EXPECT_EQ(run(assistant_blocker::is_enabled()), true);
}

TEST_F(MeasuresTest, PowerButtonAndTextReplacementWriteThenDelete) {
  EXPECT_TRUE(run(power_button_blocker::write()));
  EXPECT_TRUE(run(text_replacement_blocker::write()));
  EXPECT_TRUE(run(power_button_blocker::remove()));
  EXPECT_TRUE(run(text_replacement_blocker::remove()));
  const auto again = run(power_button_blocker::remove());
  ASSERT_FALSE(again) << "the key is gone";
  EXPECT_EQ(again.error().message(),
            "Command failed with status exit status: 1:\n\nThe domain/default pair of (com.apple.loginwindow, "
            "DisableScreenLockImmediate) does not exist\n");
  // The two blockers take turns, so calls 0 and 2 belong to the power button and calls 1 and 3 to
  // text replacement; call 4 is the failed second delete.
  EXPECT_EQ(tools_->calls().at(1), (ToolCall{"defaults", {"write", "-g", "WebAutomaticTextReplacementEnabled", "0"}}));
  EXPECT_EQ(tools_->calls().at(3), (ToolCall{"defaults", {"delete", "-g", "WebAutomaticTextReplacementEnabled"}}));
}

TEST(InstalledChecker, OnlyPathsUnderVolumesAreNotInstalled) {
  // The match respects case, and the bare directory without a path below it does not count as a
  // mounted volume.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Volumes/Exam/Vornekal.app/Contents/MacOS/Vornekal", false},
      {"/volumes/Exam/Vornekal", true},
      {"/Volumes", true},
      {"/Users/student/Downloads/Vornekal.app/Contents/MacOS/Vornekal", true},
      {"/Applications/Vornekal.app/Contents/MacOS/Vornekal", true},
  };
  for (const auto& [path, installed] : cases) {
    macos_standin::set_executable_path(path);
    EXPECT_EQ(is_installed(), installed) << path;
  }
  macos_standin::reset();
  EXPECT_EQ(is_installed(), true) << "the test binary itself";
}

TEST_F(MeasuresTest, SleepBlockerStartsAndEndsARealCaffeinate) {
  // The closure holds the captured pointer that the coroutine uses, so it must live until the
  // coroutine ends; run() blocks within the same expression and so keeps it alive.
  run([this]() -> asio::awaitable<void> {
    auto blocker = SleepBlocker::block(co_await asio::this_coro::executor);
    EXPECT_TRUE(blocker);
    // The ASSERT macros use a plain return, which a coroutine may not contain, hence EXPECT
    // followed by co_return.
    if (!blocker) co_return;
    const pid_t pid = blocker->pid();
    // The pid exists before the tool has come to run, so the name is read only after its call is
    // recorded.
    EXPECT_TRUE(tools_->wait_for_calls(1)) << "caffeinate started";
    const auto process = macos_standin::read_process(pid);
    EXPECT_TRUE(process);
    EXPECT_EQ(process ? process->name : "", "caffeinate");
    EXPECT_TRUE(co_await blocker->end());
    EXPECT_FALSE(macos_standin::read_process(pid)) << "the child is gone and reaped";
  }());
  EXPECT_EQ(tools_->calls(), (std::vector<ToolCall>{{"caffeinate", {"-d", "-i", "-m", "-s"}}}));
}

}  // namespace
}  // namespace vk::lockdown_macos
