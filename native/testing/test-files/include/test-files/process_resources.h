#pragma once
// What a test or benchmark reads and bounds of its own process: resident memory, the limit of
// open descriptors, and the sockets a child process would inherit.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vk::test_files {

// This process's resident memory in bytes, 0 when it cannot be read.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a thousand connections holding a short read buffer each may add to resident memory: a few
// MiB, several times that under a sanitizer, which shadows every byte touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kCrowdedConnectionsAllowance = 256 * 1024 * 1024;
#else
inline constexpr std::size_t kCrowdedConnectionsAllowance = 64 * 1024 * 1024;
#endif

// Sets the soft limit of open descriptors for the scope's duration.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit changed = before_;
    changed.rlim_cur = std::min(soft, before_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &changed);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit before_{};
};

// The sockets a child that this process starts now would hold: a child started as any library may
// start one, without closing descriptors it did not ask for, lists its own descriptors, and those
// that are sockets come back as "<descriptor> -> socket:[<inode>]". A child that could not be
// started or listed nothing gives one line that says so.
inline std::vector<std::string> sockets_a_child_inherits() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {"no pipe for the child's output"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  char find[] = "find", fds[] = "/proc/self/fd/", lname[] = "-lname", socket[] = "socket:*", printf[] = "-printf",
       format[] = "%f -> %l\n";
  char* argv[] = {find, fds, lname, socket, printf, format, nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"the child listing its descriptors failed"};
  std::vector<std::string> sockets;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) sockets.push_back(line);
  return sockets;
}

}  // namespace vk::test_files
