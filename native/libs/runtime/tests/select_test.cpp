#include "runtime/select.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <string>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

std::string socket_path(const char* name) {
  return (std::filesystem::temp_directory_path() / ("vk-select-" + std::to_string(::getpid()) + "-" + name + ".sock"))
      .string();
}

// An accept racing a periodic tick: connections that arrive while ticks fire, and connections
// that are ready at the same moment as a tick, are all accepted.
TEST(Select, AcceptRacingATickNeverDropsAConnection) {
  Runtime runtime(2);
  ManualClock clock;
  const auto path = socket_path("accept");
  std::filesystem::remove(path);
  Acceptor acceptor(runtime.executor(), asio::local::stream_protocol::endpoint(path));

  auto [connected_tx, connected_rx] = channel<int>(1);
  auto server = runtime.spawn([](Acceptor& acceptor, Clock& clock, Sender<int> accepted) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    PeriodicTimer timer(100ms, clock);
    Pending<Socket> accepting(executor, acceptor.async_accept(asio::use_awaitable));
    Pending<Clock::time_point> ticking(executor, timer.tick());
    int ticks = 0;
    int connections = 0;
    while (connections < 3) {
      auto first = co_await select(accepting, ticking);
      if (first.index() == 0) {
        ++connections;
        co_await accepted.send(connections);
        accepting = Pending<Socket>(executor, acceptor.async_accept(asio::use_awaitable));
      } else {
        ++ticks;
        ticking = Pending<Clock::time_point>(executor, timer.tick());
      }
    }
    co_return ticks;
  }(acceptor, clock, std::move(connected_tx)));

  asio::io_context client_io;
  std::vector<Socket> clients;
  auto connect = [&] {
    clients.emplace_back(client_io);
    clients.back().connect(asio::local::stream_protocol::endpoint(path));
  };
  // A connection between ticks.
  clock.wait_for_sleepers(1);
  connect();
  EXPECT_EQ(connected_rx.blocking_recv(), 1);
  // A connection and a tick ready at the same moment, twice: neither is lost.
  for (int expected : {2, 3}) {
    clock.wait_for_sleepers(1);
    connect();
    clock.advance(100ms);
    EXPECT_EQ(connected_rx.blocking_recv(), expected);
  }
  EXPECT_GE(runtime.block_on(server.join()).value(), 1);
  std::filesystem::remove(path);
}

// When both operations have completed, select takes the first; the other keeps its result.
TEST(Select, WhenBothAreReadyTheOtherKeepsItsResult) {
  Runtime runtime(2);
  auto taken = runtime.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    auto [a_tx, a_rx] = channel<std::string>(1);
    auto [b_tx, b_rx] = channel<std::string>(1);
    co_await a_tx.send("a");
    co_await b_tx.send("b");
    Pending<std::optional<std::string>> a(executor, a_rx.recv());
    Pending<std::optional<std::string>> b(executor, b_rx.recv());
    while (!a.ready() || !b.ready()) co_await asio::post(executor, asio::use_awaitable);
    auto first = co_await select(a, b);
    EXPECT_FALSE(a.active());
    EXPECT_TRUE(b.ready());
    auto second = co_await b.take();
    co_return std::vector<std::string>{*std::get<0>(first), *second};
  }());
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
}

TEST(Select, DroppingAPendingOperationCancelsIt) {
  Runtime runtime(2);
  ManualClock clock;
  runtime.block_on([](ManualClock& clock) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      Pending<void> sleeping(executor, sleep(1h, clock));
      co_await runtime::spawn_blocking([&] { clock.wait_for_sleepers(1); }).join();
    }
    while (clock.sleepers() != 0) co_await asio::post(executor, asio::use_awaitable);
  }(clock));
}

// A dropped wait whose completion is already queued still runs when its turn comes, after the
// frame that held its timer or receiver has ended (AddressSanitizer reports a wait that borrowed
// them).
asio::awaitable<void> drop_completed_waits(ManualClock& clock, BroadcastSender<int>& sender) {
  auto executor = co_await asio::this_coro::executor;
  PeriodicTimer timer(1h, clock);
  co_await timer.tick();
  BroadcastReceiver<int> receiver = sender.subscribe();
  Pending<Clock::time_point> ticking(executor, timer.tick());
  Pending<std::expected<int, Error>> receiving(executor, receiver.recv());
  co_await spawn_blocking([&] { clock.wait_for_sleepers(1); }).join();
  // Both waits complete; their resumptions queue behind this task on its strand.
  clock.advance(1h);
  EXPECT_EQ(sender.send(7), 1u);
}

TEST(Select, DroppedWaitsMayEndAfterTheFrameOfTheirTimerAndReceiver) {
  Runtime runtime(2);
  ManualClock clock;
  runtime.block_on([](ManualClock& clock) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto sender = broadcast<int>(1);
    co_await drop_completed_waits(clock, sender);
    for (int i = 0; i < 10; ++i) co_await asio::post(executor, asio::use_awaitable);
  }(clock));
}

}  // namespace
}  // namespace vk::runtime
