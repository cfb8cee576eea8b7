#pragma once

// Child processes, started with posix_spawn (never through a shell). Standard output and error
// are captured and read concurrently, so a child that fills both pipes cannot deadlock with us;
// standard input is /dev/null or the given bytes. A command may instead share this process's own
// standard streams. In the child every descriptor beyond the three standard ones is closed, and
// SIGPIPE has its default action.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <csignal>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace vk::runtime {

struct Command {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // The child's whole environment; the parent's when empty.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_directory;
  // Written to standard input, which is then closed; without it standard input is /dev/null.
  std::optional<std::string> input;
  // The child shares this process's standard input, output and error: nothing is captured and
  // `input` must be absent.
  bool inherit_stdio = false;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code, when the child exited
  std::optional<int> signal;  // the signal that ended it, when it was killed
  bool core_dumped = false;   // whether that signal left a core dump
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Output {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// A handle on any process of this machine by its pidfd: it keeps naming the process it was opened
// for, so a signal sent through it can never reach a later process that reuses the pid.
class ProcessHandle {
 public:
  // Error::Kind::Io (detail: the system's reason, "No such process" when it is gone) when the
  // process cannot be opened.
  static std::expected<ProcessHandle, Error> open(pid_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  pid_t id() const { return pid_; }
  // Sends `signal`. Signalling a process that has ended is no error.
  std::expected<void, Error> signal(int signal);

 private:
  ProcessHandle(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

class Child {
 public:
  // Starts `command`; Error::Kind::SpawnFailed (detail: the system's reason) when it cannot.
  static std::expected<Child, Error> spawn(const asio::any_io_executor& executor, const Command& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  // A child that was not waited for runs on; it is reaped when it ends.
  ~Child();

  pid_t id() const { return pid_; }

  // Sends `signal` (SIGKILL by default). Signalling a child that has ended is no error.
  std::expected<void, Error> kill(int signal = SIGKILL);

  // Writes the input, reads both output streams to their end and waits for the exit. Call once.
  // With inherited streams the output is empty.
  asio::awaitable<std::expected<Output, Error>> wait_with_output();
  // Waits for the exit without touching the streams. Call once.
  asio::awaitable<std::expected<ExitStatus, Error>> wait();

 private:
  Child(const asio::any_io_executor& executor, pid_t pid, int pidfd, int input_fd, int out_fd, int err_fd,
        std::optional<std::string> input);

  pid_t pid_;
  bool reaped_ = false;
  asio::posix::stream_descriptor exit_;  // a pidfd, readable once the child has ended
  asio::local::stream_protocol::socket input_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  std::optional<std::string> input_bytes_;
};

// Runs `command` on the calling task's executor and collects its output.
asio::awaitable<std::expected<Output, Error>> output(Command command);

// Runs `command` and blocks the calling thread until it has ended; for code outside the runtime.
// A child still running after `time_limit` is killed and reaped, and the run fails with TimedOut.
std::expected<Output, Error> run(const Command& command,
                                 std::optional<std::chrono::steady_clock::duration> time_limit = std::nullopt);

}  // namespace vk::runtime
