#include "runtime/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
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

// Connections that are already queued are taken one by one, and between two of them whatever else
// waits for the same thread runs: a full backlog does not hold the thread.
TEST(CloseOnExecSockets, AcceptingQueuedConnectionsLetsOtherWorkOfTheThreadRun) {
  constexpr int kQueued = 20;
  test_files::TempDir dir;
  Runtime runtime(1);
  asio::io_context clients_io;
  const asio::local::stream_protocol::endpoint address((dir / "socket").string());
  const auto seen = runtime.block_on([](asio::local::stream_protocol::endpoint address, asio::io_context& clients_io,
                                        Runtime& runtime) -> asio::awaitable<std::vector<bool>> {
    asio::local::stream_protocol::acceptor listener(co_await asio::this_coro::executor);
    EXPECT_FALSE(open_close_on_exec(listener, asio::local::stream_protocol()));
    listener.bind(address);
    listener.listen();
    std::vector<asio::local::stream_protocol::socket> clients;
    for (int i = 0; i < kQueued; ++i) clients.emplace_back(clients_io).connect(address);
    // Queued behind this task on the runtime's only thread (a new task may start at once, so it
    // queues itself).
    auto other_work_ran = std::make_shared<std::atomic<bool>>(false);
    runtime.spawn_detached([](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      ran->store(true);
    }(other_work_ran));
    std::vector<bool> seen;
    for (int i = 0; i < kQueued; ++i) {
      auto [error, accepted] = co_await accept_close_on_exec(listener);
      EXPECT_FALSE(error) << error.message();
      seen.push_back(other_work_ran->load());
    }
    co_return seen;
  }(address, clients_io, runtime));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kQueued));
  EXPECT_TRUE(seen.back()) << "the other task did not run while " << kQueued << " queued connections were accepted";
}

}  // namespace
}  // namespace vk::runtime
