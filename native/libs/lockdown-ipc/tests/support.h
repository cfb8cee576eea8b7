// Shared pieces of the tests that run servers and clients on real sockets.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::lockdown_ipc {

using test_files::TempDir;

using Reply = std::expected<IpcReply, IpcError>;

// An outcome as the reply's wire text or the error's debug form, so that tests compare texts.
inline std::string show(const IpcOutcome& outcome) {
  return outcome ? outcome->serialize() : tracing::debug_string(outcome.error());
}

// A request handler made of a function.
class FunctionHandler : public RequestHandler {
 public:
  using Function = std::function<asio::awaitable<Reply>(IpcRequest)>;
  explicit FunctionHandler(Function function) : function_(std::move(function)) {}
  asio::awaitable<Reply> handle_request(IpcRequest request) override { return function_(std::move(request)); }

 private:
  Function function_;
};

template <typename F>
std::shared_ptr<RequestHandler> handler(F function) {
  return std::make_shared<FunctionHandler>(std::move(function));
}

// A frame as bytes.
inline std::string frame(const std::string& payload, std::uint32_t length) {
  std::string bytes{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 24)};
  return bytes + payload;
}
inline std::string frame(const std::string& payload) {
  return frame(payload, static_cast<std::uint32_t>(payload.size()));
}

// A manual clock that counts the time limits begun on it, so that a test can let exactly the
// limit it means pass (a client's write limit and read limit look alike otherwise).
class LimitClock final : public runtime::Clock {
 public:
  time_point now() const override { return clock_.now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    ++begun_;
    return clock_.sleep_until(deadline);
  }
  void call_at(time_point deadline, std::function<void()> due) override { clock_.call_at(deadline, std::move(due)); }

  // Waits until the `nth` limit has begun (counting from 1) and lets it pass.
  void expire(std::size_t nth, duration limit) {
    while (begun_ < nth) std::this_thread::yield();
    clock_.wait_for_sleepers(1);
    clock_.advance(limit);
  }

 private:
  runtime::ManualClock clock_;
  std::atomic<std::size_t> begun_ = 0;
};

// Plain blocking sockets on the test's own thread: exact bytes out, exact bytes back.
inline asio::io_context& blocking_io() {
  static asio::io_context io;  // only for constructing sockets; blocking calls never run it
  return io;
}

class RawPeer {
 public:
  explicit RawPeer(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  explicit RawPeer(const std::string& path) : socket_(blocking_io()) {
    socket_.connect(asio::local::stream_protocol::endpoint(path));
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // The payload of the next frame.
  std::string read_frame() {
    unsigned char header[4];
    asio::read(socket_, asio::buffer(header));
    std::string payload(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24, '\0');
    asio::read(socket_, asio::buffer(payload));
    return payload;
  }
  std::string read_to_end() {
    std::string bytes;
    asio::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(bytes), ec);
    return bytes;
  }
  // Waits until the other end has read everything sent so far.
  void await_read_by_peer() {
    for (int queued = 1; ::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0;)
      std::this_thread::yield();
  }
  // Closes the sending side: the other end reads the end of the stream after what was sent.
  void finish_sending() { socket_.shutdown(asio::socket_base::shutdown_send); }
  // Closes the receiving side: a reply the other end writes from now on fails, as to a peer gone.
  void stop_receiving() { socket_.shutdown(asio::socket_base::shutdown_receive); }
  // Whether the other end closed the connection, waiting at most `limit`.
  bool hung_up_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd ready{socket_.native_handle(), 0, 0};
      if (::poll(&ready, 1, 10) == 1 && (ready.revents & POLLHUP) != 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

 private:
  asio::local::stream_protocol::socket socket_;
};

// A listening socket that the test serves by hand.
class RawListener {
 public:
  explicit RawListener(const std::string& path) : acceptor_(blocking_io()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(path));
    acceptor_.listen();
  }
  RawPeer accept() { return RawPeer(acceptor_.accept()); }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
};

// Each test gets its own socket directory, an empty client cache, a log capture and a runtime.
class IpcTest : public testing::Test {
 protected:
  IpcTest() {
    set_socket_directory(temp_.path() / "run");
    AsyncClientManager::reset();
  }
  ~IpcTest() override {
    runtime.shutdown();
    AsyncClientManager::reset();
    set_socket_directory({});
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // Starts the server as a task of its own and returns once it accepts connections (for a
  // server whose socket path is free).
  runtime::JoinHandle<std::expected<void, IpcError>> serve(IpcServer& server) {
    const std::string path = socket_path(server.config().endpoint);
    auto task = runtime.spawn(server.start());
    // The socket is made private after it listens; until then the server is not ready.
    for (struct stat info{}; ::lstat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600;) {
      if (task.is_finished()) break;
      std::this_thread::yield();
    }
    return task;
  }

  // The messages of the captured events of a target, in order, with the level's name first.
  std::vector<std::string> logged(std::string_view target) const {
    std::vector<std::string> lines;
    for (const auto& event : capture.events()) {
      if (event.target != target) continue;
      std::string line = std::string(tracing::level_name(event.level)) + " " + event.message;
      for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
      lines.push_back(line);
    }
    return lines;
  }

  // Waits until a line (as logged() renders it) has been captured for the target; a failure after
  // a generous limit.
  void await_logged(std::string_view target, const std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::ranges::count(logged(target), line) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited 30 s for the line " << line;
        return;
      }
      std::this_thread::yield();
    }
  }

  const std::filesystem::path& temp() const { return temp_.path(); }

  TempDir temp_;
  tracing::testing::ScopedCapture capture{tracing::LevelFilter::trace};
  runtime::Runtime runtime{4};
};

}  // namespace vk::lockdown_ipc
