// An outside peer: socat sends exact frames to a real server and hands back the reply bytes. It
// runs in a process of its own, which the server serves only by naming it; one it does not name is
// refused.
#include "outside_peer.h"
#include "runtime/process.h"
#include "runtime/time.h"
#include "support.h"

namespace vk::lockdown_ipc {
namespace {

using SocatTest = IpcTest;

constexpr std::string_view kEndpoint = "lockdown_notify_ipc";

std::shared_ptr<RequestHandler> answering_by_kind() {
  return handler([](IpcRequest request) -> asio::awaitable<Reply> {
    if (std::holds_alternative<IpcRequest::Notify>(request.value())) co_return IpcReply::success("notified");
    if (std::holds_alternative<IpcRequest::Abort>(request.value()))
      co_return std::unexpected(IpcError::request_handling("no"));
    co_return IpcReply::success();
  });
}

TEST_F(SocatTest, RepliesToFramesFromAnOutsidePeerItNames) {
  struct Case {
    std::string sent;
    std::string replied;
  };
  const Case cases[] = {
      {std::string("\x05\x00\x00\x00\x50\x69\x6E\x67\x3A", 9), std::string("\x08\x00\x00\x00", 4) + "Success:"},
      {frame("Ping:anything") + frame(R"(Notify:{"operation_id":12,"status":"Started"})") + frame("Abort:\"x\"") +
           frame("Pong:") + frame("Ping:"),
       frame("Success:") + frame("Success:notified") +
           frame("Error:Operation handling error: Request handling error: no") + frame("Error:Invalid request format")},
      {frame("", MAX_PAYLOAD_LENGTH + 1), ""},
      {frame("Ping:").substr(0, 7), ""},
  };
  for (const Case& c : cases) {
    // socat starts first, trying to connect every 10 ms, so that the server can name its process;
    // it sends its input, half-closes, and prints what arrives until the server closes.
    const std::string address = "UNIX-CONNECT:" + socket_path(kEndpoint) + ",retry=6000,interval=0.01";
    auto socat = runtime::Child::spawn(runtime.executor(),
                                       {.argv = {"socat", "-t", "60", "-", address}, .input = c.sent});
    ASSERT_TRUE(socat) << socat.error().to_string();
    IpcServerConfig config{std::string(kEndpoint)};
    config.named_peers = {socat->id()};
    IpcServer server(config);
    server.register_handler(answering_by_kind());
    auto task = serve(server);
    auto output = run(runtime::timeout(test_files::wait_limit(), socat->wait_with_output()));
    if (!output) (void)socat->kill();
    ASSERT_TRUE(output) << "socat did not end within the wait limit";
    ASSERT_TRUE(*output) << (*output).error().to_string();
    EXPECT_TRUE((*output)->status.success()) << (*output)->err;
    EXPECT_EQ((*output)->out, c.replied);
    // Closed before the next case's socat connects: that one is another process.
    server.stop_flag()->store(true);
    ASSERT_TRUE(run(task.join()).value());
  }
}

TEST_F(SocatTest, RefusesAnOutsidePeerItDoesNotName) {
  IpcServer server{std::string(kEndpoint)};
  auto handled = std::make_shared<std::atomic<int>>(0);
  server.register_handler(handler([handled](IpcRequest) -> asio::awaitable<Reply> {
    ++*handled;
    co_return IpcReply::success();
  }));
  auto task = serve(server);
  EXPECT_EQ(sent_from_another_process(kEndpoint, frame("Ping:")), "");
  EXPECT_EQ(*handled, 0);
  // Logged before the connection was closed.
  EXPECT_EQ(std::ranges::count_if(logged("lockdown_ipc::server"),
                                  [](const std::string& line) {
                                    return line.starts_with("WARN Refused a connection from another process peer_pid=");
                                  }),
            1);
}

}  // namespace
}  // namespace vk::lockdown_ipc
