#pragma once

// Real IPC endpoints for the engine's tests: sockets in a private folder of the test, servers run
// as tasks of the fixture's runtime, and a notification endpoint that records every request it
// receives and answers with a reply the test chooses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lockdown-core/handler.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "lockdown-ipc/server.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "test_files.h"
#include "tracing/debug.h"
#include "tracing/testing.h"

namespace vk::lockdown_ipc {
// Failures show the reply's wire text.
inline void PrintTo(const IpcReply& reply, std::ostream* out) { *out << reply.serialize(); }
}  // namespace vk::lockdown_ipc

namespace vk::lockdown_core::testing {

using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;

// Records the debug form of every request and answers with `reply`. Requests are recorded before
// they are answered, so once a client has its reply, its request is there.
class RecordingHandler : public lockdown_ipc::RequestHandler {
public:
  asio::awaitable<std::expected<IpcReply, lockdown_ipc::IpcError>> handle_request(IpcRequest request) override {
    co_await received_.first.send(tracing::debug_string(request));
    std::lock_guard lock(mutex_);
    co_return reply_;
  }
  void answer_with(IpcReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Waits for the next request.
  asio::awaitable<std::string> next() { co_return (co_await received_.second.recv()).value_or("closed"); }
  // The requests received and not yet taken.
  std::vector<std::string> take() {
    std::vector<std::string> requests;
    while (auto request = received_.second.try_recv()) requests.push_back(std::move(*request));
    return requests;
  }

private:
  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> received_ = runtime::channel<std::string>(64);
  std::mutex mutex_;
  IpcReply reply_ = IpcReply::success();
};

// A measure that only reports that it started; it keeps the name of the definition it was made
// for.
class ReportingHandler : public OperationHandler {
public:
  explicit ReportingHandler(std::string definition = {}) : definition(std::move(definition)) {}
  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    co_return co_await report_started("lockdown_core::test", operation.id());
  }
  std::string definition;
};

class IpcPeers : public ::testing::Test {
protected:
  IpcPeers() {
    lockdown_ipc::set_socket_directory(dir_ / "run");
    lockdown_ipc::AsyncClientManager::reset();
  }
  ~IpcPeers() override {
    for (auto& task : serving_) task.abort();
    runtime_.shutdown();
    lockdown_ipc::AsyncClientManager::reset();
    lockdown_ipc::set_socket_directory({});
  }

  // Serves `handler` on `endpoint` and returns once the socket accepts connections.
  void serve(const std::string& endpoint, std::shared_ptr<lockdown_ipc::RequestHandler> handler) {
    auto server = std::make_shared<lockdown_ipc::IpcServer>(endpoint);
    server->register_handler(std::move(handler));
    serving_.push_back(runtime_.spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server)));
    wait_for_socket(endpoint);
  }

  // Blocks until the endpoint's socket is bound with its final mode.
  static void wait_for_socket(const std::string& endpoint) {
    const auto path = lockdown_ipc::socket_path(endpoint);
    for (struct stat info {}; ::lstat(path.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600;) {
      std::this_thread::yield();
    }
  }

  // A recording handler served on `endpoint`.
  std::shared_ptr<RecordingHandler> serve_recorder(const std::string& endpoint) {
    auto handler = std::make_shared<RecordingHandler>();
    serve(endpoint, handler);
    return handler;
  }
  // Records what "lockdown_notify_ipc" receives; see next_notification().
  void serve_notifications() { notify_ = serve_recorder(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT)); }

  // The reply of one request on a connection of its own; a failed exchange fails the test.
  IpcReply send(IpcRequest request, std::string endpoint = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)) {
    auto outcome = runtime_.block_on([](std::string endpoint, IpcRequest request) -> asio::awaitable<lockdown_ipc::IpcOutcome> {
      auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->send_request(request);
    }(std::move(endpoint), std::move(request)));
    if (!outcome) {
      ADD_FAILURE() << "exchange failed: " << outcome.error().message();
      return IpcReply::error("exchange failed");
    }
    return *outcome;
  }

  // The next request "lockdown_notify_ipc" received, in debug form.
  std::string next_notification() { return runtime_.block_on(notify_->next()); }

  TempDir dir_;
  runtime::Runtime runtime_{2};
  std::shared_ptr<RecordingHandler> notify_;
  std::vector<runtime::JoinHandle<void>> serving_;
};

// Whether `capture` holds an event with that message.
inline bool logged(const tracing::testing::ScopedCapture& capture, std::string_view message) {
  const auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.message == message; });
}

// The events of the engine itself, without those of the IPC underneath.
inline std::vector<tracing::testing::CapturedEvent> engine_events(const tracing::testing::ScopedCapture& capture) {
  auto events = capture.events();
  std::erase_if(events, [](const auto& event) { return !event.target.starts_with("lockdown_core"); });
  return events;
}

// Blocks until `capture` holds `count` events with that message.
inline void wait_for_events(const tracing::testing::ScopedCapture& capture, std::string_view message,
                            std::size_t count = 1) {
  const auto seen = [&] {
    const auto events = capture.events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                  [&](const auto& event) { return event.message == message; }));
  };
  while (seen() < count) std::this_thread::yield();
}

inline std::string started(std::int64_t id) {
  return "Notify(ExecutionResult { operation_id: " + std::to_string(id) + ", status: Started })";
}
inline std::string stopped(std::int64_t id) {
  return "Notify(ExecutionResult { operation_id: " + std::to_string(id) + ", status: Stopped })";
}

}  // namespace vk::lockdown_core::testing
