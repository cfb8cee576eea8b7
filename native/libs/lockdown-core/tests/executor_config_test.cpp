// The executor's configuration, its server task and the heartbeat, over real sockets and a
// manual clock.
#include "lockdown-core/executor_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc_peers.h"
#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-ipc/framing.h"
#include "tracing/testing.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using testing::logged;
using testing::ReportingHandler;
using testing::started;
using tracing::testing::ScopedCapture;
using namespace std::chrono_literals;

const IpcReply kSuccess = IpcReply::success();
constexpr std::string_view kEndpoint = "lockdown_lite_ipc";

class ExecutorConfigTest : public testing::IpcPeers {
protected:
  // The bridge plugin's configuration, with a measure for "FinderKiller" and a fast recovery log.
  OperationExecutorConfig config() {
    HandlerTable handlers;
    handlers["FinderKiller"] = [](const OperationDefinition&) { return std::make_unique<ReportingHandler>(); };
    return OperationExecutorConfig{.folder = dir_ / "data",
                                   .endpoint_name = std::string(kEndpoint),
                                   .recovery_log_file = "qz_recovery_log",
                                   .handlers = std::move(handlers),
                                   .recovery_log_work_factor = 1,
                                   .clock = &clock_};
  }

  std::expected<OperationExecutorServer, CoreError> create(OperationExecutorConfig config) {
    return runtime_.block_on(OperationExecutorConfig::create(std::move(config)));
  }

  // Runs `task` to its end, moving the clock on by `step` whenever the task sleeps on it.
  template <class T>
  std::expected<T, runtime::Error> run_with_clock(asio::awaitable<T> task, runtime::Clock::duration step) {
    auto handle = runtime_.spawn(std::move(task));
    while (!handle.is_finished()) {
      if (clock_.sleepers() > 0) {
        clock_.advance(step);
      } else {
        std::this_thread::yield();
      }
    }
    return runtime_.block_on(handle.join());
  }

  runtime::ManualClock clock_;
};

TEST_F(ExecutorConfigTest, ServesWithTheBridgePluginsConfigurationUntilStopped) {
  serve_notifications();
  auto config = this->config();
  const auto stop_flag = config.stop_flag;
  auto server = create(std::move(config));
  ASSERT_TRUE(server);
  // The recovery log starts empty, private to this user.
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "data/qz_recovery_log").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto serving = runtime_.spawn(server->start());
  wait_for_socket(std::string(kEndpoint));
  ApplicableOperation operation;
  operation.set_id(1004);
  operation.set_definition_name("FinderKiller");
  EXPECT_EQ(send(IpcRequest::RunOperation{operation}), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_EQ(send(IpcRequest::Ping{}), kSuccess);  // no watchdog: nothing to signal

  ScopedCapture capture;
  clock_.wait_for_sleepers(1);  // the server task looks at the flag every 100 ms
  stop_flag->store(true);
  clock_.advance(100ms);
  const auto ended = runtime_.block_on(serving.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(logged(capture, "shutting down IPC server..."));
  EXPECT_TRUE(logged(capture, "IPC server task was cancelled"));
  EXPECT_FALSE(runtime_.block_on(IpcClient::connect(std::string(kEndpoint))));
  // The server was taken out by the first start.
  EXPECT_EQ(runtime_.block_on(server->start()), std::unexpected(lockdown_ipc::IpcError::shut_down()));
}

TEST_F(ExecutorConfigTest, GoesOnWithoutAnUnreachablePrivilegedService) {
  auto config = this->config();
  config.privileged_service = "nobody_serves_this";
  ScopedCapture capture;
  EXPECT_TRUE(create(std::move(config)));
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.message == "failed to connect to privileged service" && event.field("err").has_value();
  }));
}

TEST_F(ExecutorConfigTest, FailsWhenTheRecoveryLogCannotBeCreated) {
  testing::write_file(dir_ / "file", "");
  auto config = this->config();
  config.folder = dir_ / "file/data";
  ::setenv("TMPDIR", (dir_ / "file/tmp").c_str(), 1);
  const auto server = create(std::move(config));
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "recovery log operation failed");
}

TEST_F(ExecutorConfigTest, StartEndsWithTheServersOwnFailure) {
  auto config = this->config();
  config.endpoint_name = (dir_ / "missing/executor.sock").string();
  auto server = create(std::move(config));
  ASSERT_TRUE(server);
  ScopedCapture capture;
  const auto ended = run_with_clock(server->start(), 100ms);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind(), lockdown_ipc::IpcError::Kind::Io);
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& event) {
    return event.field("error") == ended->error().message();
  }));
  EXPECT_FALSE(logged(capture, "shutting down IPC server..."));
}

// A watchdog endpoint that answers `answered` Pings on one connection, then stops listening and
// closes the connection when the next Ping arrives. Every Ping is passed to the test.
asio::awaitable<void> short_lived_watchdog(asio::local::stream_protocol::acceptor acceptor, int answered,
                                           runtime::Sender<std::string> pings) {
  std::error_code error;
  auto stream = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  for (int i = 0;; ++i) {
    auto request = co_await lockdown_ipc::read_message(stream);
    if (!request) co_return;
    co_await pings.send(*request);
    if (i == answered) break;
    (void)co_await lockdown_ipc::write_message(stream, IpcReply::success().serialize());
  }
  acceptor.close();
  stream.close();
}

class HeartbeatTest : public ExecutorConfigTest {
protected:
  // Binds the watchdog endpoint's socket and serves it with short_lived_watchdog.
  void serve_short_lived_watchdog(int answered) {
    ASSERT_TRUE(lockdown_ipc::prepare_private_directory(lockdown_ipc::socket_directory()));
    asio::local::stream_protocol::acceptor acceptor(runtime_.executor(),
                                                    asio::local::stream_protocol::endpoint(lockdown_ipc::socket_path("watchdog")));
    serving_.push_back(runtime_.spawn(short_lived_watchdog(std::move(acceptor), answered, pings_.first)));
  }
  std::string next_ping() {
    return runtime_.block_on([](runtime::Receiver<std::string>& pings) -> asio::awaitable<std::string> {
      co_return (co_await pings.recv()).value_or("closed");
    }(pings_.second));
  }

  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> pings_ = runtime::channel<std::string>(8);
  runtime::ExponentialBackoff::RandomSource no_jitter_ = [] { return 0.5; };
};

TEST_F(HeartbeatTest, PingsEveryIntervalAndAbortsTheLockdownWhenTheWatchdogIsLost) {
  serve_notifications();
  serve_short_lived_watchdog(3);
  auto heartbeat = runtime_.spawn(OperationExecutorConfig::heartbeat_task("watchdog", clock_, no_jitter_));
  // The first two go out together, the next after one interval.
  EXPECT_EQ(next_ping(), "Ping:");
  EXPECT_EQ(next_ping(), "Ping:");
  clock_.wait_for_sleepers(1);
  clock_.advance(4999ms);
  EXPECT_EQ(clock_.sleepers(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(next_ping(), "Ping:");
  // The fourth finds the watchdog gone, and so does the one reconnection.
  clock_.wait_for_sleepers(1);
  clock_.advance(5s);
  EXPECT_EQ(next_ping(), "Ping:");
  EXPECT_EQ(next_notification(), R"(Abort("lost connection with watchdog"))");
  EXPECT_TRUE(runtime_.block_on(heartbeat.join()));
  EXPECT_EQ(clock_.sleepers(), 0u);  // no further Ping is waited for
}

TEST_F(HeartbeatTest, GivesUpConnectingAfterFifteenMinutesWithoutAnAbort) {
  serve_notifications();
  ScopedCapture capture;
  const auto start = clock_.now();
  EXPECT_TRUE(run_with_clock(OperationExecutorConfig::heartbeat_task("watchdog", clock_, no_jitter_), 250ms));
  EXPECT_GE(clock_.now() - start, 840s);
  EXPECT_LE(clock_.now() - start, 900s);
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.message == "failed to connect to watchdog" && event.field("err").has_value();
  }));
  EXPECT_TRUE(notify_->take().empty());
}

}  // namespace
}  // namespace vk::lockdown_core
