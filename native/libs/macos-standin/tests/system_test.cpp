// The process table read from /proc and the simulated application registry, against a real child.
#include "macos-standin/system.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "macos-standin/platform.h"
#include "macos-standin/workspace.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"

namespace vk::macos_standin {
namespace {

// Follows one sleep process through a full refresh, a kill and a refresh of its pid alone.
TEST(ProcessTable, SeesARealChildAndDropsItWhenItEnds) {
  runtime::Runtime runtime(1);
  runtime.block_on([]() -> asio::awaitable<void> {
    runtime::Command sleeper{{"sleep", "1000"}};
    auto child = runtime::Child::spawn(co_await asio::this_coro::executor, sleeper);
    EXPECT_TRUE(child);
    const pid_t pid = child->id();

    ProcessTable table;
    table.refresh();
    const auto* process = table.find(pid);
    // An ASSERT macro returns from the function, which a coroutine does not allow. The check is
    // therefore an EXPECT, and the if below keeps a null pointer from being used.
    EXPECT_NE(process, nullptr);
    if (process) {
      EXPECT_EQ(process->name, "sleep");
      EXPECT_EQ(process->exe.value_or("").filename(), "sleep");
      EXPECT_NE(process->status, ProcessStatus::Dead);
      // The start time names this process: read again it is the same, and a process started
      // earlier (this one) has an earlier one.
      EXPECT_GT(process->start_time, 0u);
      EXPECT_EQ(read_process(pid)->start_time, process->start_time);
      // Equality is allowed because two processes started close together can have the same start
      // time.
      EXPECT_LE(read_process(::getpid())->start_time, process->start_time);
    }
    EXPECT_NE(table.find(::getpid()), nullptr) << "the whole table holds this process too";

    // The child has to be waited for as well as killed. Until it is reaped, a dead process keeps
    // its entry in /proc and the table could still find it.
    EXPECT_TRUE(child->kill());
    (void)co_await child->wait();
    const pid_t pids[] = {pid};
    table.refresh(pids);
    EXPECT_EQ(table.find(pid), nullptr);
    EXPECT_NE(table.find(::getpid()), nullptr) << "a partial refresh leaves the others";
  }());
}

// This is a plain TEST without a fixture, so it resets the shared workspace itself at both ends.
TEST(Workspace, StartsEmptyAndKnowsOnlyLaunchedApplications) {
  reset();
  auto& driver = simulated_workspace();
  EXPECT_EQ(workspace().running_application(::getpid()), std::nullopt);

  std::vector<RunningApplication> launched;
  const auto id = workspace().add_launch_observer([&](const RunningApplication& app) { launched.push_back(app); });
  const RunningApplication app{::getpid(), "Self", "com.example.self", ActivationPolicy::Accessory};
  driver.launch(app);
  EXPECT_EQ(launched, std::vector<RunningApplication>{app});
  EXPECT_EQ(workspace().running_application(::getpid()), app);
  EXPECT_TRUE(workspace().activate(::getpid(), 3));
  // No application was launched under this pid, so activate returns false, and the list compared
  // below shows that the attempt is not recorded.
  EXPECT_FALSE(workspace().activate(::getpid() + 100000, 3));
  EXPECT_EQ(driver.activations(), (std::vector<std::pair<pid_t, unsigned>>{{::getpid(), 3u}}));

  workspace().remove_observer(id);
  driver.quit(::getpid());
  // Launched after the observer was removed, so the vector must still hold only the first
  // application.
  driver.launch({1, "other"});
  EXPECT_EQ(launched.size(), 1u) << "a removed observer hears nothing";
  EXPECT_EQ(workspace().running_application(::getpid()), std::nullopt);
  reset();
}

// The flags belong to the simulation and not to the file: reset() brings them back to 0 while the
// file stays. A missing path still gives the system's own error text.
TEST(FileFlags, RealFilesWithFlagsATestSets) {
  reset();
  test_files::TempDir dir;
  const auto file = dir / "exe";
  std::ofstream(file) << "x";
  EXPECT_EQ(file_flags(file), 0u);
  set_file_flags(file, SF_RESTRICTED);
  EXPECT_EQ(file_flags(file), SF_RESTRICTED);
  EXPECT_EQ(file_flags(dir / "missing"), std::unexpected(std::string("No such file or directory")));
  reset();
  EXPECT_EQ(file_flags(file), 0u);
}

TEST(ExecutablePath, TheRealOneUnlessATestPretends) {
  reset();
  // This is the file name of the test program itself, so renaming the test target means changing
  // it here.
  EXPECT_EQ(current_executable_path().value().filename(), "test_macos-standin");
  set_executable_path("/Volumes/Exam/Vornekal.app/Contents/MacOS/Vornekal");
  EXPECT_EQ(current_executable_path(), std::filesystem::path("/Volumes/Exam/Vornekal.app/Contents/MacOS/Vornekal"));
  reset();
}

}  // namespace
}  // namespace vk::macos_standin
