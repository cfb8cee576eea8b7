#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.h"

namespace vk::lockdown_ipc {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kServer = "lockdown_ipc::server";

asio::awaitable<IpcOutcome> connect_and_send(std::string endpoint, IpcRequest request) {
  auto client = co_await IpcClient::connect(endpoint);
  if (!client) co_return std::unexpected(client.error());
  co_return co_await client->send_request(request);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

using ServerTest = IpcTest;

TEST_F(ServerTest, ServesFromAPrivateSocketAndAnswersSuccessWithoutAHandler) {
  IpcServer server("lockdown_notify_ipc");
  auto task = serve(server);
  EXPECT_EQ(run(connect_and_send("lockdown_notify_ipc", IpcRequest::Ping{})), IpcReply::success());
  EXPECT_EQ(mode_of(temp() / "run"), 0700u);
  EXPECT_EQ(mode_of(temp() / "run" / "lockdown_notify_ipc.sock"), 0600u);
  const auto lines = logged(kServer);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO IPC server listening endpoint=lockdown_notify_ipc");
  EXPECT_EQ(lines[1], "DEBUG Unix socket client connected");
  EXPECT_EQ(lines[2], "DEBUG Received request request=Ping");
}

TEST_F(ServerTest, PassesHandlerRepliesOnAndKeepsTheConnectionAfterAHandlerError) {
  IpcServer server("lite");
  server.register_handler(handler([](IpcRequest request) -> asio::awaitable<Reply> {
    if (std::holds_alternative<IpcRequest::Abort>(request.value())) co_return IpcReply::error();
    if (std::holds_alternative<IpcRequest::RollbackOperations>(request.value())) {
      co_return std::unexpected(IpcError::request_handling("T"));
    }
    co_return IpcReply::success("pong");
  }));
  auto task = serve(server);
  const auto replies = run([]() -> asio::awaitable<std::vector<IpcOutcome>> {
    auto client = co_await IpcClient::connect("lite");
    std::vector<IpcOutcome> replies;
    replies.push_back(co_await client->send_request(IpcRequest::Ping{}));
    replies.push_back(co_await client->abort("r"));
    replies.push_back(co_await client->rollback_operations());
    replies.push_back(co_await client->send_request(IpcRequest::Ping{}));
    co_return replies;
  }());
  EXPECT_EQ(replies, (std::vector<IpcOutcome>{IpcReply::success("pong"), IpcReply::error(),
                                                IpcReply::error("Operation handling error: Request handling error: T"),
                                                IpcReply::success("pong")}));
  EXPECT_EQ(std::ranges::count(logged(kServer), "WARN Handler error e=Request handling error: T"), 1);
  EXPECT_EQ(std::ranges::count(logged(kServer), "DEBUG Unix socket client connected"), 1);
}

TEST_F(ServerTest, AnswersOrDropsMalformedInputOnTheWire) {
  struct Case {
    std::string sent;
    std::string received;  // everything until the server closed the connection
    std::string logged;
  };
  const Case cases[] = {
      {frame("Pong:"), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: Pong:"},
      {frame("RunOperation:{"), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: EOF while parsing an object at line 1 column 1"},
      {frame("", MAX_PAYLOAD_LENGTH + 1), "", "ERROR Error reading from client e=Deserialization error: Request too large"},
      {frame("Ping:") + frame("Ping:") + frame("x"), frame("Success:") + frame("Success:") + frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: x"},
      {frame("Ping:").substr(0, 2), "", "DEBUG Client disconnected gracefully"},
  };
  IpcServer server("raw");
  auto task = serve(server);
  for (const Case& c : cases) {
    capture.clear();
    RawPeer peer(socket_path("raw"));
    peer.send(c.sent);
    peer.finish_sending();
    EXPECT_EQ(peer.read_to_end(), c.received);
    await_logged(kServer, c.logged);
  }
}

}  // namespace
}  // namespace vk::lockdown_ipc
