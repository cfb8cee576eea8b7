#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "runtime/runtime.h"

namespace vk::runtime {
namespace {

asio::awaitable<int> answer() { co_return 42; }

TEST(Runtime, SpawnJoinAndBlockOn) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(answer()), 42);
  int joined = runtime.block_on([]() -> asio::awaitable<int> {
    auto handle = spawn(answer());
    auto result = co_await handle.join();
    co_return result.value() + 1;
  }());
  EXPECT_EQ(joined, 43);
}

}  // namespace
}  // namespace vk::runtime
