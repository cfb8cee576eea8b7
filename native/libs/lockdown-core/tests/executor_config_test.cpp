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

// Builds servers from one base configuration, which each test changes before it calls create().
// Sleeps of the code under test go by clock_, which stands still until a test advances it, while
// the sockets and files are real.
class ExecutorConfigTest : public testing::IpcPeers {
 protected:
  // The bridge plugin's configuration, with a measure for "FinderKiller" and a fast recovery log.
  OperationExecutorConfig config() {
    HandlerTable handlers;
    handlers["FinderKiller"] = [](const OperationDefinition&) { return std::make_unique<ReportingHandler>(); };
    // The fixed work factor spares the calibration that RecoveryLog does when none is given. The
    // clock is passed by address, so the fixture has to outlive the server.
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
  std::optional<std::expected<T, runtime::Error>> run_with_clock(asio::awaitable<T> task,
                                                                 runtime::Clock::duration step) {
    // The result has layers: empty if the task did not end in time, an error if the join failed,
    // otherwise the task's own T. Where T is itself an expected, a test reaches it with **ended.
    auto handle = runtime_.spawn(std::move(task));
    const bool ended = testing::wait_until(
        [&] {
          // Time moves only while something sleeps on the clock, so it does not run ahead while
          // the task is busy with real sockets. A sleep of 1 s is used up by four steps of 250 ms.
          if (clock_.sleepers() > 0) clock_.advance(step);
          return handle.is_finished();
        },
        "the task to end on the manual clock");
    if (!ended) {
      ADD_FAILURE() << "waited " << testing::wait_limit().count() << " ms for the task to end on the manual clock";
      handle.abort();
      return std::nullopt;
    }
    return runtime_.block_on(handle.join());
  }
};

TEST_F(ExecutorConfigTest, ServesWithTheBridgePluginsConfigurationUntilStopped) {
  // Has to be up before the operation runs, because the started(1004) notification expected below
  // arrives here.
  serve_notifications();
  auto config = this->config();
  // Taken before the configuration is moved away; the running server watches this same flag.
  const auto stop_flag = config.stop_flag;
  auto server = create(std::move(config));
  ASSERT_TRUE(server);
  // The recovery log starts empty, private to this user.
  struct stat info {};
  // The file exists after create() alone, before the server is started.
  ASSERT_EQ(::stat((dir_ / "data/qz_recovery_log").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto serving = runtime_.spawn(server->start());
  // The spawned task binds the socket at some later moment; a request sent before that would find
  // nobody.
  ASSERT_TRUE(wait_for_socket(std::string(kEndpoint)));
  ApplicableOperation operation;
  operation.set_id(1004);
  operation.set_definition_name("FinderKiller");
  EXPECT_EQ(send(IpcRequest::RunOperation{operation}), kSuccess);
  EXPECT_EQ(next_notification(), started(1004));
  EXPECT_EQ(send(IpcRequest::Ping{}), kSuccess);  // no watchdog: nothing to signal

  // Begins only now, so the capture holds the shutdown and not the start.
  ScopedCapture capture;
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));  // the server task looks at the flag every 100 ms
  // Set while the task sleeps, so it goes unnoticed until the clock reaches the next look.
  stop_flag->store(true);
  clock_.advance(100ms);
  const auto ended = await(serving.join(), "the server task to end");
  // The first part asks whether the task ended in time, the second whether the join worked. The
  // server's own result is checked on the next line.
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(**ended);
  EXPECT_TRUE(logged(capture, "shutting down IPC server..."));
  EXPECT_TRUE(logged(capture, "IPC server task was cancelled"));
  EXPECT_FALSE(runtime_.block_on(IpcClient::connect(std::string(kEndpoint))));
  // The server was taken out by the first start.
  EXPECT_EQ(runtime_.block_on(server->start()), std::unexpected(lockdown_ipc::IpcError::shut_down()));
}

TEST_F(ExecutorConfigTest, GoesOnWithoutAnUnreachablePrivilegedService) {
  auto config = this->config();
  // Nothing listens under this name. create() has to succeed all the same, and the failure shows
  // only as an event with an "err" field.
  config.privileged_service = "nobody_serves_this";
  ScopedCapture capture;
  EXPECT_TRUE(create(std::move(config)));
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.message == "failed to connect to privileged service" && event.field("err").has_value();
  }));
}

TEST_F(ExecutorConfigTest, FailsWhenTheRecoveryLogCannotBeCreated) {
  // A plain file where a folder is needed makes every path below it impossible to create. TMPDIR
  // is pointed below the same file, because otherwise the log would fall back to the real
  // temporary directory and create() would succeed.
  testing::write_file(dir_ / "file", "");
  auto config = this->config();
  config.folder = dir_ / "file/data";
  ::setenv("TMPDIR", (dir_ / "file/tmp").c_str(), 1);
  const auto server = create(std::move(config));
  ::unsetenv("TMPDIR");
  // TMPDIR is cleared before this line because a failing ASSERT leaves the test at once, and later
  // tests would inherit the setting.
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "recovery log operation failed");
}

TEST_F(ExecutorConfigTest, StartEndsWithTheServersOwnFailure) {
  auto config = this->config();
  // The socket's folder does not exist. create() does not bind the socket, so it still succeeds,
  // and the error appears only when the server is started.
  config.endpoint_name = (dir_ / "missing/executor.sock").string();
  auto server = create(std::move(config));
  ASSERT_TRUE(server);
  ScopedCapture capture;
  // The clock has to be driven here, as the server task sleeps between its looks at the serving
  // task.
  const auto ended = run_with_clock(server->start(), 100ms);
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_EQ((*ended)->error().kind(), lockdown_ipc::IpcError::Kind::Io);
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [&](const auto& event) { return event.field("error") == (*ended)->error().message(); }));
  // That message belongs to a stop by flag; a server that fails by itself must not log it.
  EXPECT_FALSE(logged(capture, "shutting down IPC server..."));
}

TEST_F(ExecutorConfigTest, AServingTaskThatPanicsEndsTheServerWithShutDown) {
  ScopedCapture capture;
  // supervise() gets a hand-made serving task, so no server or socket is needed. The co_return
  // after the panic is not reached, but it makes the lambda a coroutine; without it the panic
  // would strike here in the test body and not inside the task.
  auto serving = runtime_.spawn([]() -> asio::awaitable<std::expected<void, lockdown_ipc::IpcError>> {
    runtime::panic("serving exploded");
    co_return std::expected<void, lockdown_ipc::IpcError>{};
  }());
  // Stays false, so the end can only come from the panic.
  const std::atomic<bool> stop_flag = false;
  const auto ended = run_with_clock(OperationExecutorServer::supervise(std::move(serving), stop_flag, clock_), 100ms);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(**ended, std::unexpected(lockdown_ipc::IpcError::shut_down()));
  const auto events = capture.events();
  const auto panicked = std::find_if(events.begin(), events.end(),
                                     [](const auto& e) { return e.message == "IPC server panicked"; });
  ASSERT_NE(panicked, events.end());
  EXPECT_EQ(panicked->level, tracing::Level::error);
  // The payload is recorded in its debug form, so the quotes are part of the expected text.
  EXPECT_EQ(panicked->field("payload"), R"("serving exploded")");
  EXPECT_TRUE(panicked->field("err").has_value());
}

// A watchdog endpoint is followed only by an ordinary executor: the privileged one is the
// watchdog itself and sends no heartbeat.
TEST_F(ExecutorConfigTest, OnlyAnOrdinaryExecutorSendsHeartbeats) {
  // One recorder serves both rounds. The privileged round comes first, so a Ping seen in it cannot
  // come from the ordinary executor's heartbeat.
  auto pings = serve_recorder("watchdog");
  for (const bool privileged : {true, false}) {
    auto config = this->config();
    config.watchdog_endpoint = "watchdog";
    config.is_privileged_service = privileged;
    // A folder for each round, so that the two executors do not share a recovery log.
    config.folder = dir_ / (privileged ? "privileged" : "ordinary");
    // create() alone sets the heartbeat going; the server is not started in this test.
    auto server = create(std::move(config));
    ASSERT_TRUE(server);
    if (privileged) {
      // Whatever a heartbeat task would do first (Ping, or wait to reconnect) it does at once.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(pings->take().empty());
      // A heartbeat waiting to reconnect would have sent no Ping but would sleep on the clock, so
      // both have to be ruled out.
      EXPECT_EQ(clock_.sleepers(), 0u);
    } else {
      EXPECT_EQ(await(pings->next(), "a heartbeat"), "Ping");
    }
  }
}

// A watchdog endpoint that answers the Pings on one connection with `replies` (wire texts), in
// order, then stops listening and closes the connection when the next Ping arrives. Every Ping is
// passed to the test.
asio::awaitable<void> short_lived_watchdog(asio::local::stream_protocol::acceptor acceptor,
                                           std::vector<std::string> replies, runtime::Sender<std::string> pings) {
  std::error_code error;
  auto stream = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  // With n replies the test sees up to n + 1 Pings on this connection: three replies answer Pings
  // 1 to 3, and the fourth is passed on but left unanswered.
  for (const auto& reply : replies) {
    auto request = co_await lockdown_ipc::read_message(stream);
    if (!request) co_return;
    // Passed on before the reply is written, so the test may see a Ping while the heartbeat still
    // waits for its answer.
    co_await pings.send(*request);
    (void)co_await lockdown_ipc::write_message(stream, reply);
  }
  auto last = co_await lockdown_ipc::read_message(stream);
  if (last) co_await pings.send(*last);
  // The acceptor goes first: a client that notices the closed stream may reconnect at once and
  // must find nobody listening.
  acceptor.close();
  stream.close();
}

// Adds a watchdog that dies after a set number of replies, and a channel that brings its Pings to
// the test.
class HeartbeatTest : public ExecutorConfigTest {
 protected:
  // Binds the watchdog endpoint's socket and serves it with short_lived_watchdog.
  void serve_short_lived_watchdog(std::vector<std::string> replies) {
    ASSERT_TRUE(lockdown_ipc::prepare_private_directory(lockdown_ipc::socket_directory()));
    // The socket is bound here and not inside the spawned task, so a heartbeat can connect as soon
    // as this helper returns.
    asio::local::stream_protocol::acceptor acceptor(
        runtime_.executor(), asio::local::stream_protocol::endpoint(lockdown_ipc::socket_path("watchdog")));
    serving_.push_back(runtime_.spawn(short_lived_watchdog(std::move(acceptor), std::move(replies), pings_.first)));
  }
  std::string next_ping() {
    // "closed" stands for an ended channel and "none" for a wait without a result. Neither equals
    // "Ping:", so a failed comparison also tells what happened.
    return await(
               [](runtime::Receiver<std::string>& pings) -> asio::awaitable<std::string> {
                 co_return (co_await pings.recv()).value_or("closed");
               }(pings_.second),
               "a Ping at the watchdog")
        .value_or("none");
  }

  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> pings_ = runtime::channel<std::string>(8);
  // A constant in place of random numbers makes the waits between reconnections the same on every
  // run.
  runtime::ExponentialBackoff::RandomSource no_jitter_ = [] { return 0.5; };
};

TEST_F(HeartbeatTest, PingsEveryIntervalAndAbortsTheLockdownWhenTheWatchdogIsLost) {
  serve_notifications();
  const auto success = IpcReply::success().serialize();
  serve_short_lived_watchdog({success, success, success});
  auto heartbeat = runtime_.spawn(OperationExecutorConfig::heartbeat_task("watchdog", clock_, no_jitter_));
  // The first two go out together, the next after one interval.
  EXPECT_EQ(next_ping(), "Ping:");
  EXPECT_EQ(next_ping(), "Ping:");
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));
  // One millisecond short of the interval the heartbeat must still be asleep. The next millisecond
  // completes the 5 s and brings the third Ping.
  clock_.advance(4999ms);
  EXPECT_EQ(clock_.sleepers(), 1u);
  clock_.advance(1ms);
  EXPECT_EQ(next_ping(), "Ping:");
  // The fourth finds the watchdog gone, and so does the one reconnection.
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));
  clock_.advance(5s);
  EXPECT_EQ(next_ping(), "Ping:");
  // The notification server was started first, so the Abort that follows the lost connection can
  // be delivered.
  EXPECT_EQ(next_notification(), R"(Abort("lost connection with watchdog"))");
  EXPECT_TRUE(await(heartbeat.join(), "the heartbeat task to end"));
  EXPECT_EQ(clock_.sleepers(), 0u);  // no further Ping is waited for
}

// Every failure the heartbeat logs on its way: an error reply and a reply that is no reply go on
// pinging; the lost watchdog's abort may itself fail.
struct LoggedError {
  std::string message;
  std::optional<std::string> err;  // absent: any text
};

struct AbortCase {
  std::string_view name;
  bool notify_served;
  std::optional<std::string> notify_error;  // the error reply of "lockdown_notify_ipc", if any
  std::vector<LoggedError> errors;          // the ERROR events of the heartbeat, in order
  // GoogleTest finds this by the argument's type and prints the case's name instead of its raw
  // bytes.
  friend void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }
};

class HeartbeatFailures : public HeartbeatTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(HeartbeatFailures, AreLoggedInOrder) {
  const auto& c = GetParam();
  if (c.notify_served) serve_notifications();
  // notify_ is used only after serve_notifications, so a row with an error reply must also have
  // notify_served set.
  if (c.notify_error) notify_->answer_with(IpcReply::error(*c.notify_error));
  // A well-formed error reply and a text that is no reply at all. The third Ping gets no answer,
  // and that is what counts as losing the watchdog.
  serve_short_lived_watchdog({IpcReply::error("busy").serialize(), "Nonsense"});
  ScopedCapture capture;
  auto heartbeat = runtime_.spawn(OperationExecutorConfig::heartbeat_task("watchdog", clock_, no_jitter_));
  EXPECT_EQ(next_ping(), "Ping:");
  EXPECT_EQ(next_ping(), "Ping:");
  ASSERT_TRUE(testing::wait_for_sleepers(clock_, 1));  // both failures went on to the next tick
  clock_.advance(5s);
  EXPECT_EQ(next_ping(), "Ping:");
  EXPECT_TRUE(await(heartbeat.join(), "the heartbeat task to end"));
  // A refused Abort has still been received, so it is expected in both rows that serve
  // notifications.
  if (c.notify_served) {
    EXPECT_EQ(next_notification(), R"(Abort("lost connection with watchdog"))");
  }
  std::vector<tracing::testing::CapturedEvent> errors = capture.events();
  // Keeps only the heartbeat's own ERROR events. Those without a message are dropped too; VK_ERROR
  // is also used with an empty text to record the error result of a function.
  std::erase_if(errors, [](const auto& event) {
    return event.level != tracing::Level::error || event.target != "lockdown_core::executor_config" ||
           event.message.empty();
  });
  // The loop indexes both lists with one counter, so a difference in length has to end the test
  // here.
  ASSERT_EQ(errors.size(), c.errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].message, c.errors[i].message);
    ASSERT_TRUE(errors[i].field("err").has_value()) << errors[i].message;
    // Without an expected text it is enough that the field is there.
    if (c.errors[i].err) {
      EXPECT_EQ(errors[i].field("err"), c.errors[i].err);
    }
  }
}

// Every row starts with these two errors, one for each bad reply: the first carries the text of
// the error reply, the second the failure to parse "Nonsense".
const LoggedError kBusy{"watchdog failed to handle heartbeat", "busy"};
const LoggedError kNonsense{"failed to send heartbeat to watchdog",
                            "Deserialization error: Invalid IPC request format"};

// The last argument turns the case name into part of the test's name, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Heartbeat, HeartbeatFailures,
    ::testing::Values(
        AbortCase{"abort_answered", true, std::nullopt, {kBusy, kNonsense}},
        AbortCase{"abort_refused", true, "no", {kBusy, kNonsense, {"notify server failed to abort lockdown", "no"}}},
        AbortCase{"abort_undeliverable",
                  false,
                  std::nullopt,
                  {kBusy, kNonsense, {"failed to send abort lockdown request to notify server", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeartbeatTest, GivesUpConnectingAfterFifteenMinutesWithoutAnAbort) {
  // Served although nothing should arrive: only then does an empty list at the end prove that no
  // Abort was sent.
  serve_notifications();
  ScopedCapture capture;
  const auto start = clock_.now();
  EXPECT_TRUE(run_with_clock(OperationExecutorConfig::heartbeat_task("watchdog", clock_, no_jitter_), 250ms));
  // Fifteen minutes are 900 s. The test accepts an end up to a minute sooner, so it does not
  // depend on the exact moment of the last attempt.
  EXPECT_GE(clock_.now() - start, 840s);
  EXPECT_LE(clock_.now() - start, 900s);
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
    return event.message == "failed to connect to watchdog" && event.field("err").has_value();
  }));
  // A watchdog that was never reached cannot be lost, so giving up must not abort the lockdown.
  EXPECT_TRUE(notify_->take().empty());
}

}  // namespace
}  // namespace vk::lockdown_core
