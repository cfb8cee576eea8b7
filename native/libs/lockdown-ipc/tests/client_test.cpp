#include <future>

#include "outside_peer.h"
#include "runtime/channel.h"
#include "support.h"

namespace vk::lockdown_ipc {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kClient = "lockdown_ipc::client";

class ClientTest : public IpcTest {
 protected:
  // The tasks wait on this fixture's clocks: the runtime stops before they go.
  ~ClientTest() override { runtime.shutdown(); }

  // A server whose read and idle limits run on the test's clock.
  IpcServer idle_server(const std::string& endpoint) {
    IpcServerConfig config(endpoint);
    config.clock = &server_clock;
    return IpcServer(config);
  }

  // Lets the server close the client's idle connection.
  void close_idle_connection() {
    server_clock.wait_for_sleepers(1);
    server_clock.advance(61s);
    await_logged("lockdown_ipc::server", "INFO Client connection idle timeout reached");
  }

  runtime::ManualClock server_clock;
  LimitClock client_clock;
  IpcClientConfig manual{15s, &client_clock};
};

TEST_F(ClientTest, ConnectMakesOneAttemptAndTakesANameWithASlashAsThePath) {
  const auto missing = run(IpcClient::connect("nothing_here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause()->kind(), IoErrorKind::NotFound);
  EXPECT_EQ(logged(kClient), std::vector<std::string>{"ERROR  error=" + missing.error().message()});
  EXPECT_EQ(run(IpcClient::connect(std::string(200, 'x'))).error().cause()->os_code(), ENAMETOOLONG);

  const std::string path = (temp() / "elsewhere.sock").string();
  IpcServer server(path);
  auto task = serve(server);
  capture.clear();
  auto client = run(IpcClient::connect(path));
  ASSERT_TRUE(client);
  EXPECT_EQ(logged(kClient), std::vector<std::string>{"INFO Connected to IPC server at '" + path + "'"});
  EXPECT_EQ(show(run(client->send_request(IpcRequest::Ping{}))), "Success:");
}

// Another program of the user serves the endpoint's path, as any program of the student's can
// once it has the path to itself: every connection the client makes, its first and the new one
// after its connection to this process's server closed, checks the process of the server it
// reached, and one of another process is closed before anything is written to it and logged by
// its process id. A server the configuration names is taken.
TEST_F(ClientTest, TakesOnlyTheServerOfThisProcessOrOneItNames) {
  struct Row {
    std::string name;
    bool reconnect;  // the client first connected to this process's server, which then went
    bool named;
  };
  for (const Row& row : {Row{"connect", false, false}, Row{"reconnect", true, false}, Row{"named", false, true}}) {
    SCOPED_TRACE(row.name);
    const std::string endpoint = "taken_" + row.name;
    const std::string path = socket_path(endpoint);
    std::optional<IpcClient> client;
    if (row.reconnect) {
      std::optional<RawListener> own(std::in_place, path);
      client.emplace(run(IpcClient::connect(endpoint)).value());
      own->accept();  // and closes the connection at once
      own.reset();
      std::filesystem::remove(path);
    }
    const auto received = temp() / (row.name + ".received");
    OutsideServer outside(path, received);
    IpcClientConfig config;
    if (row.named) config.named_servers = {outside.pid()};
    capture.clear();

    IpcOutcome outcome = std::unexpected(IpcError::shut_down());
    if (!client) {
      auto connected = run(IpcClient::connect(endpoint, config));
      if (connected)
        client.emplace(std::move(*connected));
      else
        outcome = std::unexpected(connected.error());
    }
    if (client) outcome = run(client->send_request(IpcRequest::Ping{}));

    const std::string refused = "the server of '" + endpoint + "' is another process (pid " +
                                std::to_string(outside.pid()) + ")";
    const std::string refusal = "ERROR Refused the server at an endpoint: it is another process endpoint=" + endpoint +
                                " server_pid=" + std::to_string(outside.pid()) +
                                " server_uid=" + std::to_string(::geteuid());
    if (row.named) {
      EXPECT_EQ(show(outcome), "Success:");
      EXPECT_EQ(std::ranges::count(logged(kClient), refusal), 0);
    } else if (row.reconnect) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is_connection_error()) << outcome.error().message();
      EXPECT_EQ(std::ranges::count(logged(kClient), refusal), 1) << ::testing::PrintToString(logged(kClient));
      EXPECT_EQ(std::ranges::count(logged(kClient), "ERROR Failed to reconnect: Security violation: " + refused), 1);
    } else {
      EXPECT_EQ(show(outcome), "SecurityViolation(\"" + refused + "\")");
      EXPECT_EQ(std::ranges::count(logged(kClient), refusal), 1) << ::testing::PrintToString(logged(kClient));
    }
    // A missing file reads as empty: nothing was sent.
    if (!row.named) EXPECT_EQ(test_files::read_file(received), "") << "the other process was sent something";
  }
}

TEST_F(ClientTest, ReconnectsOnceWhenTheServerClosedTheConnection) {
  IpcServer server = idle_server("notify");
  auto task = serve(server);
  auto client = run(IpcClient::connect("notify"));
  ASSERT_TRUE(client);
  close_idle_connection();
  capture.clear();
  EXPECT_EQ(show(run(client->send_request(IpcRequest::Ping{}))), "Success:");
  const auto lines = logged(kClient);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN Connection error detected, attempting to reconnect: IO error: ")) << lines[0];
}

TEST_F(ClientTest, ReturnsTheFirstErrorWhenTheServerIsGoneAndStaysUsable) {
  IpcServer server = idle_server("gone");
  auto task = serve(server);
  auto client = run(IpcClient::connect("gone"));
  ASSERT_TRUE(client);
  close_idle_connection();
  task.abort();
  run(task.join());
  capture.clear();

  const auto failed = run(client->send_request(IpcRequest::Ping{}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_connection_error());
  const std::string refused = IpcError(IoError::from_os(ECONNREFUSED)).message();
  EXPECT_EQ(logged(kClient), (std::vector<std::string>{
                                 "WARN Connection error detected, attempting to reconnect: " + failed.error().message(),
                                 "ERROR Failed to reconnect: " + refused,
                                 "ERROR  error=" + failed.error().message(),
                             }));

  std::filesystem::remove(socket_path("gone"));
  IpcServer again("gone");
  auto again_task = serve(again);
  EXPECT_EQ(show(run(client->send_request(IpcRequest::Ping{}))), "Success:");
}

TEST_F(ClientTest, SendsARequestAgainWhenItsReplyIsLaterThanTheLimit) {
  struct Calls {
    std::atomic<int> count = 0;
    std::promise<void> first_arrived;
    std::pair<runtime::OneshotSender<int>, runtime::OneshotReceiver<int>> second_arrived = runtime::oneshot<int>();
  };
  auto calls = std::make_shared<Calls>();
  IpcServer server("slow");
  server.register_handler(handler([calls](IpcRequest) -> asio::awaitable<Reply> {
    if (++calls->count == 1) {
      calls->first_arrived.set_value();
      co_await calls->second_arrived.second.recv();
      co_return IpcReply::success("first");
    }
    calls->second_arrived.first.send(2);
    co_return IpcReply::success("second");
  }));
  auto task = serve(server);
  auto client = run(IpcClient::connect("slow", manual));
  ASSERT_TRUE(client);
  capture.clear();

  auto reply = runtime.spawn(client->send_request(IpcRequest::Ping{}));
  calls->first_arrived.get_future().wait();
  client_clock.expire(2, 15s);  // the first read
  EXPECT_EQ(show(*run(reply.join())), "Success:second");
  EXPECT_EQ(calls->count, 2);
  EXPECT_EQ(logged(kClient),
            std::vector<std::string>{
                "WARN Connection error detected, attempting to reconnect: Connection error: Read timeout"});
}

TEST_F(ClientTest, NeverReadsAReplyMeantForAnEarlierRequest) {
  RawListener listener(socket_path("peer"));
  auto client = run(IpcClient::connect("peer", manual));
  ASSERT_TRUE(client);

  // Both exchanges of the first request time out: on the first connection and on the second.
  auto first = runtime.spawn(client->send_request(IpcRequest::Ping{}));
  RawPeer one = listener.accept();
  EXPECT_EQ(one.read_frame(), "Ping:");
  client_clock.expire(2, 15s);  // the first read
  RawPeer two = listener.accept();
  EXPECT_EQ(two.read_frame(), "Ping:");
  client_clock.expire(4, 15s);  // the second read
  EXPECT_EQ(show(*run(first.join())), R"(Connection("Read timeout"))");

  // The second connection stays with the client, but its late reply is never taken for the reply
  // to the next request.
  two.send(frame("Success:late"));
  auto next = runtime.spawn(client->send_request(IpcRequest::LockdownStarting{}));
  RawPeer three = listener.accept();
  EXPECT_EQ(three.read_frame(), "LockdownStarting:");
  three.send(frame("Success:fresh"));
  EXPECT_EQ(show(*run(next.join())), "Success:fresh");
}

TEST_F(ClientTest, TheRealClockLimitsAnExchangeWithAPeerThatNeverAnswers) {
  RawListener listener(socket_path("peer"));
  auto client = run(IpcClient::connect("peer", {.timeout = 20ms}));
  ASSERT_TRUE(client);
  const auto outcome = run(client->send_request(IpcRequest::Ping{}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), IpcError::Kind::Connection);
}

TEST_F(ClientTest, ReplyErrorsThatAreNoConnectionErrorsAreNotRetried) {
  RawListener listener(socket_path("peer"));
  auto client = run(IpcClient::connect("peer"));
  ASSERT_TRUE(client);
  RawPeer one = listener.accept();

  // An undecodable reply leaves the stream in step: the next request uses the same connection.
  auto bogus = runtime.spawn(client->send_request(IpcRequest::Ping{}));
  EXPECT_EQ(one.read_frame(), "Ping:");
  one.send(frame("Bogus"));
  EXPECT_EQ(show(*run(bogus.join())), R"(Deserialization("Invalid IPC request format"))");

  // An oversize reply leaves its payload on the stream: the next request uses a new connection.
  auto oversize = runtime.spawn(client->send_request(IpcRequest::Ping{}));
  EXPECT_EQ(one.read_frame(), "Ping:");
  one.send(frame("", MAX_PAYLOAD_LENGTH + 1));
  EXPECT_EQ(show(*run(oversize.join())), R"(Deserialization("Request too large"))");

  auto next = runtime.spawn(client->send_request(IpcRequest::Ping{}));
  RawPeer two = listener.accept();
  EXPECT_EQ(two.read_frame(), "Ping:");
  two.send(frame("Error:"));
  EXPECT_EQ(show(*run(next.join())), "Error:");
  EXPECT_EQ(std::ranges::count_if(logged(kClient), [](const auto& line) { return line.starts_with("WARN"); }), 0);
}

TEST_F(ClientTest, EachSenderSendsItsOwnRequest) {
  std::mutex mutex;
  std::vector<std::string> received;
  IpcServer server("senders");
  server.register_handler(handler([&](IpcRequest request) -> asio::awaitable<Reply> {
    std::lock_guard lock(mutex);
    received.push_back(IpcRequest(request).serialize().value());
    co_return IpcReply::success();
  }));
  auto task = serve(server);
  const std::string operation_json =
      R"({"id":"5","definitionId":"0","definitionName":"","name":"","isEnabled":false,"isArchived":false,)"
      R"("requireAdministrator":false,"parameters":[],"operationPlatform":[]})";
  const ApplicableOperation operation = read_operation_json(operation_json).value();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await IpcClient::connect("senders");
    co_await client->run_operation(operation);
    co_await client->stop_operation(operation);
    // Named first (native/README.md, coroutines).
    const ExecutionResult stopped{5, ExecutionStatus::Stopped{}};
    co_await client->notify(stopped);
    co_await client->abort("why");
    co_await client->signal_lockdown_starting();
    co_await client->rollback_operations();
  }());
  EXPECT_EQ(received, (std::vector<std::string>{
                          "RunOperation:" + operation_json,
                          "StopOperation:" + operation_json,
                          R"(Notify:{"operation_id":5,"status":"Stopped"})",
                          R"(Abort:"why")",
                          "LockdownStarting:",
                          "RollbackOperations:",
                      }));
}

}  // namespace
}  // namespace vk::lockdown_ipc
