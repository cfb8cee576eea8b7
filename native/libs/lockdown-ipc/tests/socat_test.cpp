// An outside peer: socat sends exact frames to a real server and hands back the reply bytes.
#include "runtime/process.h"
#include "support.h"

namespace vk::lockdown_ipc {
namespace {

using SocatTest = IpcTest;

TEST_F(SocatTest, RepliesToFramesFromAnOutsidePeer) {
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
  IpcServer server("lockdown_notify_ipc");
  server.register_handler(handler([](IpcRequest request) -> asio::awaitable<Reply> {
    if (std::holds_alternative<IpcRequest::Notify>(request.value())) co_return IpcReply::success("notified");
    if (std::holds_alternative<IpcRequest::Abort>(request.value()))
      co_return std::unexpected(IpcError::request_handling("no"));
    co_return IpcReply::success();
  }));
  auto task = serve(server);
  for (const Case& c : cases) {
    // socat sends its input, half-closes, and prints what arrives until the server closes.
    const auto socat = runtime::run(
        {.argv = {"socat", "-t", "60", "-", "UNIX-CONNECT:" + socket_path("lockdown_notify_ipc")}, .input = c.sent});
    ASSERT_TRUE(socat) << socat.error().to_string();
    EXPECT_TRUE(socat->status.success()) << socat->err;
    EXPECT_EQ(socat->out, c.replied);
  }
}

}  // namespace
}  // namespace vk::lockdown_ipc
