#pragma once
// Peers in other processes of this user, as any program of the student's is: socat sends bytes
// to an endpoint's socket and hands back what came back until the server closed the connection;
// socat serves an endpoint's path in the application's place; processes connect to an endpoint and
// close again without end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/request.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"

namespace vk::lockdown_ipc {

// The frames of `requests` one after the other, as a client writes them.
inline std::string frames(const std::vector<IpcRequest>& requests) {
  std::string bytes;
  for (const auto& request : requests) {
    const auto text = request.serialize();
    EXPECT_TRUE(text) << text.error().message();
    const std::string payload = text.value_or("");
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(length >> shift));
    bytes += payload;
  }
  return bytes;
}

// Sends `bytes` to `endpoint` from socat's own process, closes the sending side, and returns
// every byte that came back until the server closed the connection: nothing from a server that
// refused the connection. socat that does not end within the wait limit fails the test.
inline std::string sent_from_another_process(std::string_view endpoint, const std::string& bytes) {
  const auto socat = runtime::run(
      {.argv = {"socat", "-t", "60", "-", "UNIX-CONNECT:" + socket_path(endpoint)}, .input = bytes},
      test_files::wait_limit());
  if (!socat) {
    ADD_FAILURE() << "socat: " << socat.error().to_string();
    return "socat did not end";
  }
  return socat->out;
}

// The address of a socket path, made before any fork: the children of a process with threads
// only make system calls.
inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// The process that serves `path` now, or none while nothing accepts connections there.
inline std::optional<pid_t> server_at(const std::string& path) {
  const sockaddr_un address = unix_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::optional<pid_t> server;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) server = credentials.pid;
  }
  ::close(fd);
  return server;
}

// Another program of this user serving an endpoint's path, as any program of the student's can
// once it has the path to itself: socat listens there (removing a socket file left at the path),
// answers every connection with one "Success:" reply at once and appends whatever the connection
// sends to `received`. It is ready when constructed (serving the path, unless a server of this
// process has taken the path back already) and ends with the object.
class OutsideServer {
 public:
  OutsideServer(const std::string& path, const std::filesystem::path& received) {
    // A script of its own: socat's address syntax would take the command's quotes apart.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::filesystem::path script = received.string() + ".sh";
    test_files::write_file(script, "printf '\\010\\000\\000\\000Success:'\ncat >> \"$1\"\n");
    auto child = runtime::Child::spawn(runtime_.executor(),
                                       {.argv = {"socat", "UNIX-LISTEN:" + path + ",fork,unlink-early",
                                                 "SYSTEM:sh " + script.string() + " " + received.string()}});
    if (!child) {
      ADD_FAILURE() << "socat: " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
    // A server of this process that takes its path back may have done so already.
    for (auto at = server_at(path); at != child_->id() && at != ::getpid(); at = server_at(path)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "socat did not serve " << path << " within the wait limit";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  OutsideServer(const OutsideServer&) = delete;
  OutsideServer& operator=(const OutsideServer&) = delete;
  ~OutsideServer() {
    if (!child_) return;
    (void)child_->kill();
    (void)runtime_.block_on(child_->wait());
  }

  pid_t pid() const { return child_ ? child_->id() : -1; }

 private:
  runtime::Runtime runtime_{1};
  std::optional<runtime::Child> child_;
};

// `processes` processes of this user that each connect to `path` and close again as fast as they
// can, as programs of the student's can flood an endpoint: they keep its backlog full, and wait
// in their connects while it is. They run until the object ends (and
// for two minutes at the most).
class ConnectionFlood {
 public:
  ConnectionFlood(const std::string& path, int processes) {
    const sockaddr_un address = unix_address(path);
    for (int n = 0; n < processes; ++n) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::alarm(120);
        for (;;) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
          ::close(fd);
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  ~ConnectionFlood() {
    for (const pid_t child : children_) ::kill(child, SIGKILL);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

}  // namespace vk::lockdown_ipc
