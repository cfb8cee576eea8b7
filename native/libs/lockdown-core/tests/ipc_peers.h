#pragma once

// Real IPC endpoints for the engine's tests: sockets in a private folder of the test, servers run
// as tasks of the fixture's runtime, and a notification endpoint that records every request it
// receives and answers with a reply the test chooses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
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
#include "runtime/time.h"
#include "test-files/test_files.h"
#include "tracing/debug.h"
#include "tracing/testing.h"

namespace vk::lockdown_ipc {
// Failures show the reply's wire text.
inline void PrintTo(const IpcReply& reply, std::ostream* out) { *out << reply.serialize(); }
}  // namespace vk::lockdown_ipc

namespace vk::lockdown_core::testing {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

using lockdown_ipc::IpcReply;

using test_files::wait_limit;

// Polls `done` until it holds; a failure naming `what` once the wait limit has passed.
inline ::testing::AssertionResult wait_until(const std::function<bool()>& done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + wait_limit();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "waited " << wait_limit().count() << " ms for " << what;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ::testing::AssertionSuccess();
}

// Until at least `count` tasks sleep on the manual clock.
inline ::testing::AssertionResult wait_for_sleepers(const runtime::ManualClock& clock, std::size_t count) {
  return wait_until([&] { return clock.sleepers() >= count; },
                    std::to_string(count) + " sleeper(s) on the manual clock");
}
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
  // Waits for the next request (see IpcPeers::next_notification for the limit).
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

  // Serves `handler` on `endpoint` to this process and the named peers, and returns once the
  // socket accepts connections.
  void serve(const std::string& endpoint, std::shared_ptr<lockdown_ipc::RequestHandler> handler,
             std::vector<pid_t> named_peers = {}) {
    lockdown_ipc::IpcServerConfig config(endpoint);
    config.named_peers = std::move(named_peers);
    auto server = std::make_shared<lockdown_ipc::IpcServer>(std::move(config));
    server->register_handler(std::move(handler));
    serving_.push_back(runtime_.spawn([](std::shared_ptr<lockdown_ipc::IpcServer> server) -> asio::awaitable<void> {
      (void)co_await server->start();
    }(server)));
    EXPECT_TRUE(wait_for_socket(endpoint));
  }

  // Until the endpoint's socket is bound with its final mode.
  static ::testing::AssertionResult wait_for_socket(const std::string& endpoint) {
    const auto path = lockdown_ipc::socket_path(endpoint);
    return wait_until(
        [&] {
          struct stat info {};
          return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
        },
        "the socket of " + endpoint);
  }

  // Runs `task` on the runtime for at most the wait limit: its value, or a failure naming `what`.
  template <class T>
  std::optional<T> await(asio::awaitable<T> task, std::string_view what) {
    auto outcome = runtime_.block_on(runtime::timeout(wait_limit(), std::move(task)));
    if (!outcome) {
      ADD_FAILURE() << "waited " << wait_limit().count() << " ms for " << what;
      return std::nullopt;
    }
    return std::move(*outcome);
  }

  // A recording handler served on `endpoint`.
  std::shared_ptr<RecordingHandler> serve_recorder(const std::string& endpoint, std::vector<pid_t> named_peers = {}) {
    auto handler = std::make_shared<RecordingHandler>();
    serve(endpoint, handler, std::move(named_peers));
    return handler;
  }
  // Records what "lockdown_notify_ipc" receives from this process and the named peers; see
  // next_notification().
  void serve_notifications(std::vector<pid_t> named_peers = {}) {
    notify_ = serve_recorder(std::string(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT), std::move(named_peers));
  }

  // The reply of one request on a connection of its own, within the wait limit; a failed
  // exchange fails the test.
  IpcReply send(IpcRequest request, std::string endpoint = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)) {
    auto replied = await(
        [](std::string endpoint, IpcRequest request) -> asio::awaitable<lockdown_ipc::IpcOutcome> {
          auto client = co_await lockdown_ipc::IpcClient::connect(endpoint);
          if (!client) co_return std::unexpected(client.error());
          co_return co_await client->send_request(request);
        }(std::move(endpoint), std::move(request)),
        "the reply");
    if (!replied) return IpcReply::error("no reply");
    auto& outcome = *replied;
    if (!outcome) {
      ADD_FAILURE() << "exchange failed: " << outcome.error().message();
      return IpcReply::error("exchange failed");
    }
    return *outcome;
  }

  // The next request "lockdown_notify_ipc" received, in debug form.
  std::string next_notification() {
    return await(notify_->next(), "a request to lockdown_notify_ipc").value_or("nothing within the wait limit");
  }

  TempDir dir_;
  // For the tests that move time themselves. Declared before the runtime, so that no task still
  // sleeps on it when it goes.
  runtime::ManualClock clock_;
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

// Until `capture` holds `count` events with that message.
inline ::testing::AssertionResult wait_for_events(const tracing::testing::ScopedCapture& capture,
                                                  std::string_view message, std::size_t count = 1) {
  const auto seen = [&] {
    const auto events = capture.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.message == message; }));
  };
  return wait_until([&] { return seen() >= count; },
                    std::to_string(count) + " event(s) \"" + std::string(message) + "\"");
}

inline std::string started(std::int64_t id) {
  return "Notify(ExecutionResult { operation_id: " + std::to_string(id) + ", status: Started })";
}
inline std::string stopped(std::int64_t id) {
  return "Notify(ExecutionResult { operation_id: " + std::to_string(id) + ", status: Stopped })";
}

}  // namespace vk::lockdown_core::testing
