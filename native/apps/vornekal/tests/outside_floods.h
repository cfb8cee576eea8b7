#pragma once
// What the running application can be sent without end, for the suites and benches that flood
// it: reports to the notification socket "lockdown_notify_ipc" of operations the application never
// announced, sent from the application's own process (the socket refuses every other process
// unread, so these reach the notification handler, whose own bounds they test), and later launches
// handed over through the single-instance guard's socket, as any program running as the student
// can hand them over, the way a second start of the program hands its own over; and connections
// to a socket of the application without end, as any local program can open them.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace vk::app::testing {

// Report `n` of a flood: starts, failures and actions required with a text of `text_bytes`,
// stops, and aborts in turn, each of an operation never announced.
inline lockdown_ipc::IpcRequest forged_report(int n, std::size_t text_bytes) {
  using lockdown_ipc::ExecutionStatus;
  using lockdown_ipc::IpcRequest;
  const std::string text(text_bytes, 'x');
  const std::int64_t id = 1'000'000 + n;
  switch (n % 5) {
    case 0: return IpcRequest::Notify{{id, ExecutionStatus::Started{}}};
    case 1: return IpcRequest::Notify{{id, ExecutionStatus::Error{text}}};
    case 2:
      return IpcRequest::Notify{{id, ExecutionStatus::ActionRequired{
                                         lockdown_shared::ActionRequiredError::ManualProcessKillingRequired{text}}}};
    case 3: return IpcRequest::Notify{{id, ExecutionStatus::Stopped{}}};
    default: return IpcRequest::Abort{text};
  }
}

// Sends `count` forged reports from `connections` connections at once, on a runtime of its own;
// whether every one was answered.
inline bool send_forged_reports(int count, int connections, std::size_t text_bytes) {
  runtime::Runtime runtime(2);
  return runtime.block_on([](int count, int connections, std::size_t text_bytes) -> asio::awaitable<bool> {
    runtime::TaskSet<bool> tasks;
    for (int connection = 0; connection < connections; ++connection) {
      tasks.spawn([](int first, int count, int step, std::size_t text_bytes) -> asio::awaitable<bool> {
        auto client = co_await lockdown_ipc::IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
        if (!client) co_return false;
        for (int n = first; n < count; n += step) {
          const lockdown_ipc::IpcRequest request = forged_report(n, text_bytes);
          if (!co_await client->send_request(request)) co_return false;
        }
        co_return true;
      }(connection, count, connections, text_bytes));
    }
    bool all = true;
    for (auto& result : co_await tasks.join_all()) all = all && result && *result;
    co_return all;
  }(count, connections, text_bytes));
}

// Hands one later launch with `link` over to the running application `app` for each of `links`,
// in order; whether every one was taken.
inline bool hand_over_launches(const shell::App& app, const std::vector<std::string>& links) {
  const auto dir = shell::app_dir(app.info(), shell::AppDir::Runtime);
  if (!dir) return false;
  for (const auto& link : links) {
    auto later = shell::SingleInstance::acquire(*dir, {{"vornekal", link}, "/"}, nullptr);
    if (!later || *later != nullptr) return false;
  }
  return true;
}

// Local programs that connect to the Unix socket `path` over and over while this lives, each
// keeping its latest connections open and closing older ones, so that the socket's backlog and
// its server's accept loop stay busy. The connections come from this process, so the server
// refuses them unread, as it refuses every program of the student's.
class ConnectionFlood {
 public:
  ConnectionFlood(std::filesystem::path path, int connectors) {
    for (int n = 0; n < connectors; ++n) threads_.emplace_back([this, path] { connect_in_a_loop(path); });
  }
  ~ConnectionFlood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // How many connections were opened so far.
  std::size_t connections() const { return connections_.load(); }

 private:
  static constexpr std::size_t kHeldOpen = 256;  // per connector

  void connect_in_a_loop(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    std::deque<int> open;
    while (!stop_) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        ++connections_;
        open.push_back(fd);
      } else {
        ::close(fd);  // a full backlog, or the socket gone: try again at once
        std::this_thread::yield();
      }
      if (open.size() > kHeldOpen) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::thread> threads_;
};

}  // namespace vk::app::testing
