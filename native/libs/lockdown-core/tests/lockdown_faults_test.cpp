// The lockdown when one of its processes dies: the executor killed outright in the middle of a
// lockdown (its recovery log on disk stays whole, Debian's age decrypts it, and the next start
// keeps it and can roll back from it), and the notification endpoint dying while operations are
// in force (the executor reports the lost peer, the lockdown still stops and rolls back, and no
// measure is lifted twice). The dying side runs as a real child process that is sent SIGKILL, and
// each side names the other as the one process it serves besides itself. A process that is not
// named, another program of the same user, is refused and changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>

#include <nlohmann/json.hpp>

#include "age_reader.h"
#include "age_tool.h"
#include "ipc_peers.h"
#include "lockdown-core/default_operations.h"
#include "lockdown-core/executor_config.h"
#include "macos-standin/tools.h"
#include "outside_peer.h"
#include "protocol-client/json_codec.h"
#include "runtime/process.h"

namespace vk::lockdown_core {
namespace {

using lockdown_ipc::IpcReply;
using lockdown_ipc::IpcRequest;
using testing::read_file;
using testing::wait_until;

constexpr std::string_view kAssistantDomain = "com.apple.assistant.support";
constexpr std::string_view kAssistantKey = "Assistant Enabled";

class LockdownFaults : public testing::IpcPeers {
 protected:
  LockdownFaults() {
    const auto written = defaults(
        {"write", std::string(kAssistantDomain), std::string(kAssistantKey), "-bool", "true"});
    EXPECT_EQ(written, "");
  }
  ~LockdownFaults() override {
    for (auto& peer : peers_) (void)peer.kill();
    for (auto& peer : peers_) (void)runtime_.block_on(peer.wait());
  }

  std::string defaults(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), (macos_standin::tool_directory() / "defaults").string());
    const auto output = runtime::run(runtime::Command{std::move(arguments)});
    return output ? output->out : "defaults did not run";
  }
  std::string assistant_enabled() {
    return defaults({"read", std::string(kAssistantDomain), std::string(kAssistantKey)});
  }

  // Starts `lockdown_peer` with these arguments after the socket folder and the peer it serves
  // besides itself (this process), and waits until it serves `endpoint`.
  runtime::Child& start_peer(std::vector<std::string> arguments, std::string_view endpoint) {
    // A killed peer leaves its socket behind: gone first, so that the wait below sees the new one.
    std::filesystem::remove(lockdown_ipc::socket_path(endpoint));
    arguments.insert(arguments.begin() + 1, {(dir_ / "run").string(), std::to_string(::getpid())});
    arguments.insert(arguments.begin(), LOCKDOWN_PEER);
    auto child = runtime::Child::spawn(runtime_.executor(), runtime::Command{.argv = arguments, .inherit_stdio = true});
    EXPECT_TRUE(child) << child.error().message();
    peers_.push_back(std::move(*child));
    // This process's clients take the peer's server, as the peer serves this process.
    servers_.named_servers.push_back(peers_.back().id());
    lockdown_ipc::AsyncClientManager::configure(servers_);
    EXPECT_TRUE(wait_for_socket(std::string(endpoint)));
    return peers_.back();
  }

  // Kills the peer outright and waits until it is gone.
  void kill(runtime::Child& peer) {
    ASSERT_TRUE(peer.kill(SIGKILL));
    const auto status = await(peer.wait(), "the killed peer to end");
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
  }

  // The executor of this test's process, on the data folder, served on "lockdown_lite_ipc".
  void serve_executor() {
    OperationExecutorConfig config{.folder = dir_ / "data",
                                   .endpoint_name = std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT),
                                   .recovery_log_file = "qz_recovery_log",
                                   .recovery_log_work_factor = 1};
    std::filesystem::remove(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT));
    auto server = runtime_.block_on(OperationExecutorConfig::create(std::move(config)));
    ASSERT_TRUE(server) << server.error().message();
    serving_.push_back(runtime_.spawn([](OperationExecutorServer server) -> asio::awaitable<void> {
      (void)co_await server.start();
    }(std::move(*server))));
    ASSERT_TRUE(wait_for_socket(std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)));
  }

  // The reply of one request to the executor, within the wait limit.
  IpcReply send_within(IpcRequest request) {
    auto reply = await(
        [](IpcRequest request, lockdown_ipc::IpcClientConfig servers) -> asio::awaitable<lockdown_ipc::IpcOutcome> {
          auto client = co_await lockdown_ipc::IpcClient::connect(std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT),
                                                                  servers);
          if (!client) co_return std::unexpected(client.error());
          co_return co_await client->send_request(request);
        }(std::move(request), servers_),
        "the executor's reply");
    if (!reply) return IpcReply::error("no reply");
    if (!*reply) return IpcReply::error("exchange failed: " + reply->error().message());
    return **reply;
  }

  // The ids in the recovery log as this test's reader decrypts it; empty while it does not decrypt.
  std::vector<std::string> logged_ids(const std::filesystem::path& file) {
    const auto plain = age::testing::decrypt(read_file(file), passphrase());
    if (!plain) return {};
    std::vector<std::string> ids;
    for (const auto& record : nlohmann::json::parse(*plain)) ids.push_back(record.at("id").get<std::string>());
    return ids;
  }

  std::string passphrase() { return read_file(dir_ / "data/qz_recovery_log.passphrase"); }

  // The assistant blocker among the default operations, under the id `id`.
  static ApplicableOperation assistant_blocker(std::int64_t id) {
    auto operations = hardcoded_default_operations().value();
    for (auto& [ignored, operation] : operations) {
      if (operation.definition_name() != "AssistantBlocker") continue;
      operation.set_id(id);
      return operation;
    }
    ADD_FAILURE() << "no assistant blocker among the default operations";
    return {};
  }

  macos_standin::ToolDriver tools_{dir_ / "tools"};
  std::deque<runtime::Child> peers_;       // references to them stay valid
  lockdown_ipc::IpcClientConfig servers_;  // names the peers' servers
};

TEST_F(LockdownFaults, AnExecutorKilledMidLockdownLeavesARecordThatDecryptsAndRollsBack) {
  auto& executor = start_peer({"executor", (dir_ / "data").string(), "10"}, lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  // The executor in the other process reports here.
  serve_notifications({executor.id()});
  const auto log = dir_ / "data/qz_recovery_log";

  ASSERT_EQ(send_within(IpcRequest::RunOperation{assistant_blocker(1)}), IpcReply::success());
  ASSERT_TRUE(wait_until([&] { return logged_ids(log) == std::vector<std::string>{"-1"}; }, "the first record"));
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "0\n"; }, "the assistant blocked"));
  // Two more records are on their way to the file when the process dies.
  ASSERT_EQ(send_within(IpcRequest::RunOperation{assistant_blocker(2)}), IpcReply::success());
  ASSERT_EQ(send_within(IpcRequest::RunOperation{assistant_blocker(3)}), IpcReply::success());
  kill(executor);

  // Whole: the records as of one of the rewrites, in their order, and age agrees.
  const auto ids = logged_ids(log);
  const std::vector<std::vector<std::string>> whole = {{"-1"}, {"-1", "-2"}, {"-1", "-2", "-3"}};
  EXPECT_NE(std::ranges::find(whole, ids), whole.end()) << nlohmann::json(ids).dump();
  ASSERT_EQ(age::testing::run_age_decrypt(log, dir_ / "plain", passphrase()), 0) << "age could not decrypt the log";
  const auto records = nlohmann::json::parse(read_file(dir_ / "plain"));
  ASSERT_EQ(records.size(), ids.size());

  // A new start keeps the record beside its fresh log, and the first record puts the assistant back.
  const auto left = read_file(log);
  serve_executor();
  EXPECT_EQ(read_file(dir_ / "data/qz_recovery_log.prev"), left);
  ApplicableOperation rollback;
  ASSERT_TRUE(protocol::from_json(records.at(0).dump(), rollback));
  ASSERT_EQ(send_within(IpcRequest::RunOperation{rollback}), IpcReply::success());
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "1\n"; }, "the assistant to be enabled again"));
  // Whatever the kill left half-written does not stop the new log from being written.
  EXPECT_TRUE(wait_until([&] { return logged_ids(log).size() == 1; }, "the new log's record"));
}

TEST_F(LockdownFaults, TheNotificationEndpointDyingIsReportedAndTheLockdownStillRollsBack) {
  auto& notify = start_peer({"notify"}, lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  serve_executor();
  const auto log = dir_ / "data/qz_recovery_log";
  const auto operation = assistant_blocker(7);
  ASSERT_EQ(send_within(IpcRequest::RunOperation{operation}), IpcReply::success());
  ASSERT_TRUE(wait_until([&] { return logged_ids(log) == std::vector<std::string>{"-7"}; }, "the record"));
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "0\n"; }, "the assistant blocked"));
  kill(notify);

  // The stop cannot be reported: the executor says so, and lifts the measure all the same.
  tracing::testing::ScopedCapture capture;
  const auto stopped = send_within(IpcRequest::StopOperation{operation});
  EXPECT_FALSE(stopped.is_success());
  EXPECT_TRUE(testing::logged(capture, "failed to stop operation"));
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "1\n"; }, "the assistant to be enabled again"));
  EXPECT_TRUE(wait_until([&] { return read_file(log).empty() || logged_ids(log).empty(); }, "the record removed"));

  // Nothing is lifted twice: a roll-back of everything finds nothing in force, and with the
  // endpoint back a stop request only delivers the lost report.
  tracing::testing::ScopedCapture again;
  EXPECT_EQ(send_within(IpcRequest::LockdownStarting{}), IpcReply::success());
  EXPECT_EQ(assistant_enabled(), "1\n");
  std::filesystem::remove(lockdown_ipc::socket_path(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT));
  serve_notifications();
  EXPECT_EQ(send_within(IpcRequest::StopOperation{operation}), IpcReply::success());
  EXPECT_EQ(next_notification(), testing::stopped(7));
  EXPECT_TRUE(testing::logged(again, "operation already stopped"));
  EXPECT_FALSE(testing::logged(again, "stopping operation"));
  // And a lockdown runs again.
  EXPECT_EQ(send_within(IpcRequest::RunOperation{operation}), IpcReply::success());
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "0\n"; }, "the assistant blocked again"));
  EXPECT_EQ(send_within(IpcRequest::StopOperation{operation}), IpcReply::success());
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "1\n"; }, "the assistant enabled once more"));
}

// Another program of the student's, a process of the same user, asks the executor to stop the
// measure in force, to roll everything back and to start anew: the executor refuses the
// connection before reading anything, so nothing is answered, stopped, rolled back or reported;
// the application's own stop still lifts the measure.
TEST_F(LockdownFaults, AnotherProcessOfTheUserIsRefusedAndChangesNothing) {
  serve_notifications();
  serve_executor();
  const auto log = dir_ / "data/qz_recovery_log";
  const auto operation = assistant_blocker(5);
  ASSERT_EQ(send_within(IpcRequest::RunOperation{operation}), IpcReply::success());
  EXPECT_EQ(next_notification(), testing::started(5));
  ASSERT_TRUE(wait_until([&] { return logged_ids(log) == std::vector<std::string>{"-5"}; }, "the record"));
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "0\n"; }, "the assistant blocked"));

  tracing::testing::ScopedCapture capture;
  const auto forged = lockdown_ipc::frames(
      {IpcRequest::StopOperation{operation}, IpcRequest::RollbackOperations{}, IpcRequest::LockdownStarting{}});
  EXPECT_EQ(lockdown_ipc::sent_from_another_process(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT, forged), "")
      << "the other process was answered";
  EXPECT_TRUE(testing::logged(capture, "Refused a connection from another process"));
  EXPECT_FALSE(testing::logged(capture, "lockdown-lite received request")) << "a request reached the executor";
  EXPECT_EQ(assistant_enabled(), "0\n") << "the measure was lifted";
  EXPECT_EQ(logged_ids(log), std::vector<std::string>{"-5"}) << "the record changed";
  EXPECT_TRUE(notify_->take().empty()) << "a stop was reported";

  ASSERT_EQ(send_within(IpcRequest::StopOperation{operation}), IpcReply::success());
  EXPECT_EQ(next_notification(), testing::stopped(5));
  EXPECT_TRUE(wait_until([&] { return assistant_enabled() == "1\n"; }, "the assistant to be enabled again"));
}

}  // namespace
}  // namespace vk::lockdown_core
