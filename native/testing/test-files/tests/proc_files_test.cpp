#include "test-files/proc_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace vk::test_files {
namespace {

// A process of this test that waits to be killed; ended and reaped on every path.
class Sleeper {
 public:
  Sleeper() {
    char sleep[] = "sleep";
    char forever[] = "1000";
    char* argv[] = {sleep, forever, nullptr};
    started_ = ::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) == 0;
  }
  ~Sleeper() { end(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool started() const { return started_; }
  std::filesystem::path proc(const char* name) const { return "/proc/" + std::to_string(pid_) + "/" + name; }

  // Kills it and reaps it, so that nothing of it is left in /proc.
  void end() {
    if (!started_) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    started_ = false;
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

// The files a bench reads of every process it watches, opened while the process runs and read
// once it has been killed and reaped: each read says the process has gone, and throws nothing.
TEST(ProcFiles, AProcessThatEndsBetweenTheOpenAndTheReadHasGone) {
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.started());
  for (const char* name : {"stat", "comm", "status"}) {
    SCOPED_TRACE(name);
    const auto running = read_proc_file(sleeper.proc(name));
    ASSERT_TRUE(running);
    EXPECT_NE(running->find("sleep"), std::string::npos) << *running;
  }
  const auto threads = list_proc_folder(sleeper.proc("task"));
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->size(), 1u);

  const ProcFile stat(sleeper.proc("stat")), comm(sleeper.proc("comm")), status(sleeper.proc("status"));
  sleeper.end();
  EXPECT_EQ(stat.read(), std::nullopt);
  EXPECT_EQ(comm.read(), std::nullopt);
  EXPECT_EQ(status.read(), std::nullopt);
  // Gone before the open, and the folder of its threads with it.
  EXPECT_EQ(read_proc_file(sleeper.proc("stat")), std::nullopt);
  EXPECT_EQ(list_proc_folder(sleeper.proc("task")), std::nullopt);
}

}  // namespace
}  // namespace vk::test_files
