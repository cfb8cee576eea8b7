/*
 * Runs real child programs and compares their exit status and captured streams with what is
 * expected. A table of commands goes through both the asynchronous and the blocking way of
 * running, which must agree; further tests cover signals, handles, inherited streams, time limits,
 * failed starts and leaked descriptors. The commands are ordinary Unix tools and /proc is read as
 * well, so a Linux system is needed. Some tests change state of the whole process, such as its
 * standard output, and so must not overlap with others in the same process.
 */
#include "runtime/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>

#include "runtime/runtime.h"

namespace vk::runtime {
namespace {

// Must equal the 8388608 written out in the shell commands below.
constexpr std::size_t eight_mib = 8 * 1024 * 1024;

// One command and the result that both ways of running it must give. A status holds an exit code
// or a signal: {1, {}} exited with 1, {{}, SIGTERM} was ended by that signal.
struct ProcessCase {
  const char* name;
  Command command;
  ExitStatus status;
  std::string out;
  std::string err;
};

std::vector<ProcessCase> cases() {
  // Writing all 3 MiB before reading anything would deadlock: cat stops reading its input once its
  // own output pipe is full.
  const std::string big_in(3 * 1024 * 1024, 'i');
  return {
      {"exit code", {{"false"}}, {1, {}}, "", ""},
      {"arguments are passed as they are, never through a shell",
       {{"printf", "%s|%s", "a b", "$HOME;*"}},
       {0, {}},
       "a b|$HOME;*",
       ""},
      {"terminating signal", {{"sh", "-c", "kill -TERM $$"}}, {{}, SIGTERM}, "", ""},
      {"SIGPIPE has its default action in the child", {{"sh", "-c", "kill -PIPE $$"}}, {{}, SIGPIPE}, "", ""},
      {"standard input is empty without input", {{"wc", "-c"}}, {0, {}}, "0\n", ""},
      {"input larger than any pipe, echoed while it is written", {{"cat"}, {}, {}, big_in}, {0, {}}, big_in, ""},
      {"environment replaced",
       {{"env"}, std::map<std::string, std::string>{{"ONLY", "this"}}},
       {0, {}},
       "ONLY=this\n",
       ""},
      {"working directory", {{"pwd"}, {}, std::filesystem::path("/tmp")}, {0, {}}, "/tmp\n", ""},
      // Each stream gets 8 MiB, the second only after the first is complete: reading the
      // streams one after the other would stall either way round.
      {"8 MiB on both streams, error first",
       {{"sh", "-c", "head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o"}},
       {0, {}},
       std::string(eight_mib, 'o'),
       std::string(eight_mib, 'e')},
      {"8 MiB on both streams, output first",
       {{"sh", "-c", "head -c 8388608 /dev/zero | tr '\\0' o; head -c 8388608 /dev/zero | tr '\\0' e >&2"}},
       {0, {}},
       std::string(eight_mib, 'o'),
       std::string(eight_mib, 'e')},
  };
}

void expect_output(const ProcessCase& c, const std::expected<Output, Error>& result) {
  // A failed assertion leaves only this helper, before result is dereferenced; the caller goes on
  // with its next check.
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, c.status);
  // Compared inside EXPECT_TRUE so that a mismatch reports sizes instead of printing megabytes of
  // text.
  EXPECT_TRUE(result->out == c.out) << "stdout of " << result->out.size() << " bytes";
  EXPECT_TRUE(result->err == c.err) << "stderr of " << result->err.size() << " bytes";
}

TEST(Process, AsynchronousAndBlockingRunsAgree) {
  Runtime runtime(2);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_output(c, runtime.block_on(output(c.command)));
    expect_output(c, run(c.command));
  }
}

TEST(Process, KillEndsAChildWithTheSignal) {
  Runtime runtime(2);
  auto status = runtime.block_on([]() -> asio::awaitable<ExitStatus> {
    auto executor = co_await asio::this_coro::executor;
    // Sleeps far longer than the test should take, so an early end must come from the signal.
    Command sleeper{{"sleep", "1000"}};
    auto child = Child::spawn(executor, sleeper);
    EXPECT_TRUE(child->kill());
    auto ended = co_await child->wait_with_output();
    EXPECT_TRUE(child->kill()) << "signalling an ended child is no error";
    co_return ended.value().status;
  }());
  EXPECT_EQ(status, (ExitStatus{{}, SIGKILL}));
}

TEST(Process, AHandleSignalsTheProcessItWasOpenedFor) {
  Runtime runtime(2);
  auto status = runtime.block_on([]() -> asio::awaitable<ExitStatus> {
    Command sleeper{{"sleep", "1000"}};
    auto child = Child::spawn(co_await asio::this_coro::executor, sleeper);
    // Opened before the child is waited for: until then its pid cannot be reused, so the handle
    // surely refers to this child.
    auto handle = ProcessHandle::open(child->id());
    EXPECT_TRUE(handle);
    EXPECT_EQ(handle->id(), child->id());
    EXPECT_TRUE(handle->signal(SIGTERM));
    auto ended = co_await child->wait();
    // The pid is reaped and may be reused; the handle still names the ended process.
    EXPECT_TRUE(handle->signal(SIGKILL)) << "signalling an ended process is no error";
    co_return ended.value();
  }());
  EXPECT_EQ(status, (ExitStatus{{}, SIGTERM}));
  // Linux never hands out a pid this large, so there is no process to open.
  const auto gone = ProcessHandle::open(std::numeric_limits<pid_t>::max());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::Kind::Io);
}

TEST(Process, InheritedStreamsAreTheParentsOwn) {
  Runtime runtime(2);
  // The child writes to our standard output, which is a file here, so nothing reaches a pipe.
  const auto file = std::filesystem::temp_directory_path() / ("vk-inherit-" + std::to_string(::getpid()));
  // Keeps the real standard output so that it can be put back. That happens before the result is
  // checked, so failure messages do not end up in the file.
  const int saved = ::dup(STDOUT_FILENO);
  FILE* target = std::fopen(file.c_str(), "w");
  ASSERT_NE(target, nullptr);
  ::dup2(::fileno(target), STDOUT_FILENO);
  Command command{{"echo", "shared"}};
  command.inherit_stdio = true;
  auto result = runtime.block_on(output(command));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(target);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->status, (ExitStatus{0, {}}));
  // The parent captured nothing; the child's line is found in the file instead.
  EXPECT_EQ(result->out, "");
  std::ifstream written(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "shared\n");
  std::filesystem::remove(file);

  // The command still inherits its streams, so there is no pipe through which input could be fed.
  command.input = "refused";
  EXPECT_FALSE(run(command)) << "input cannot go to an inherited standard input";
}

TEST(Process, WaitGivesTheStatusOfAKilledChild) {
  Runtime runtime(2);
  auto status = runtime.block_on([]() -> asio::awaitable<std::expected<ExitStatus, Error>> {
    Command sleeper{{"sleep", "1000"}};
    // Without pipes there is no output to collect, and wait alone gives the status.
    sleeper.inherit_stdio = true;
    auto child = Child::spawn(co_await asio::this_coro::executor, sleeper);
    EXPECT_TRUE(child->kill());
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{{}, SIGKILL}));
}

TEST(Process, ACoreDumpIsReported) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern.starts_with("|")) GTEST_SKIP() << "cores go to a helper here: " << pattern;
  // A relative core pattern puts the file into the child's working directory, so the child gets a
  // folder of its own that can be removed whole.
  const auto dir = std::filesystem::temp_directory_path() / ("vk-core-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The shell lifts its own core size limit first, as a limit of 0 would suppress the dump. The
  // third field of the expected status is the core flag.
  auto result = run({{"sh", "-c", "ulimit -c unlimited; kill -SEGV $$"}, {}, dir});
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, (ExitStatus{{}, SIGSEGV, true}));
}

// A blocking run past its limit kills its child and fails with TimedOut; one that ends in time
// gives its output. Should the run not end at its limit, the test kills the child itself, so that
// it fails instead of hanging.
TEST(Process, ABlockingRunPastItsLimitKillsItsChild) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("vk-limit-" + std::to_string(::getpid()));
  // Gives 0 while no pid can be read. Callers must test for that, because kill with pid 0 signals
  // the caller's whole process group.
  const auto child_pid = [&]() -> pid_t {
    std::ifstream file(pid_file);
    pid_t pid = 0;
    return file >> pid ? pid : 0;
  };
  for (const bool inherit : {false, true}) {
    SCOPED_TRACE(inherit ? "inherited streams" : "captured streams");
    // Clears the file of the previous round, whose pid would otherwise be taken for this child's.
    std::filesystem::remove(pid_file);
    // The path after the script becomes its $0. The exec lets sleep keep the shell's pid, so the
    // number in the file names the process that has to die.
    Command sleeper{{"sh", "-c", "echo $$ > \"$0\"; exec sleep 1000", pid_file.string()}};
    sleeper.inherit_stdio = inherit;
    // Runs on another thread so that the test can give up after 30 s on a run whose limit is 200
    // ms.
    auto running = std::async(std::launch::async, [&] { return run(sleeper, std::chrono::milliseconds(200)); });
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      if (const pid_t pid = child_pid()) ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the run did not end at its limit";
      // The thread uses sleeper by reference, so it has to finish before this round's variables
      // go.
      running.wait();
      continue;
    }
    const auto ran = running.get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), Error::Kind::TimedOut);
    // Killed and reaped: the pid names no process, not even a zombie.
    if (const pid_t pid = child_pid()) {
      // Signal 0 delivers nothing and only looks the pid up; a zombie would still be found and
      // give 0.
      EXPECT_EQ(::kill(pid, 0), -1) << "the child " << pid << " is still there";
    }
  }
  std::filesystem::remove(pid_file);
  const auto quick = run({{"echo", "in time"}}, std::chrono::seconds(30));
  ASSERT_TRUE(quick) << quick.error().to_string();
  EXPECT_EQ(quick->out, "in time\n");
}

TEST(Process, UnknownProgramFailsToStart) {
  // A missing program and an empty argument list are both errors of the run itself, not an exit
  // status such as the 127 a shell would give.
  for (const Command& command : {Command{{"/nonexistent/program"}}, Command{{}}}) {
    auto result = run(command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::SpawnFailed);
  }
}

TEST(Process, NoDescriptorOfOursLeaksIntoTheChild) {
  // An inherited copy would appear as a fifth line in the listing.
  int leaky = ::dup(STDOUT_FILENO);  // deliberately without close-on-exec
  auto listed = run({{"ls", "/proc/self/fd"}});
  ::close(leaky);
  ASSERT_TRUE(listed);
  // 0, 1, 2 and the descriptor ls opened to read the directory.
  EXPECT_EQ(std::count(listed->out.begin(), listed->out.end(), '\n'), 4);
}

}  // namespace
}  // namespace vk::runtime

namespace vk::runtime {
namespace {

TEST(BrokenPipe, WritingToAGonePeerFailsInsteadOfEndingTheProcess) {
  // By default SIGPIPE would end the test process at the write below. After this call the write
  // returns -1 with EPIPE.
  ignore_broken_pipe();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // Cleared so that the EPIPE checked below can only come from the write.
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
}  // namespace vk::runtime
