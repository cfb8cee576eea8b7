#include "runtime/socket.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include "runtime/runtime.h"
#include "test-files/process_resources.h"
#include "test-files/test_files.h"

namespace vk::runtime {
namespace {

// A listener, a client connected to it and the connection it accepted, all opened or accepted
// close-on-exec: a child started while they are open holds none of them.
template <class Protocol>
asio::awaitable<void> expect_no_socket_inherited(Protocol protocol, typename Protocol::endpoint address) {
  const auto before = test_files::sockets_a_child_inherits();
  const auto executor = co_await asio::this_coro::executor;
  typename Protocol::acceptor listener(executor);
  EXPECT_FALSE(open_close_on_exec(listener, protocol));
  listener.bind(address);
  listener.listen();
  typename Protocol::socket client(executor);
  EXPECT_FALSE(open_close_on_exec(client, protocol));
  co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
  auto [error, accepted] = co_await accept_close_on_exec(listener);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(accepted.is_open());
  EXPECT_EQ(test_files::sockets_a_child_inherits(), before);
}

TEST(CloseOnExecSockets, NoChildInheritsALocalListenerOrEitherEndOfItsConnection) {
  test_files::TempDir dir;
  Runtime runtime(1);
  runtime.block_on(expect_no_socket_inherited(asio::local::stream_protocol(),
                                              asio::local::stream_protocol::endpoint((dir / "socket").string())));
}

TEST(CloseOnExecSockets, NoChildInheritsATcpListenerOrEitherEndOfItsConnection) {
  Runtime runtime(1);
  runtime.block_on(
      expect_no_socket_inherited(asio::ip::tcp::v4(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
}

}  // namespace
}  // namespace vk::runtime
