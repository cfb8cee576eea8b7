// The tick-until-stopped loop of the background monitors:
//
//   co_await runtime::every(3s, clock, std::move(stop), [&]() -> asio::awaitable<bool> {
//     co_return co_await check_once();   // false ends the loop
//   });
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <expected>
#include <utility>

#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace vk::runtime {

// Calls `body` (returning asio::awaitable<bool>) at every tick of a PeriodicTimer of `period` on
// `clock`, the first at once, until a message arrives on `stop`, its channel closes, or `body`
// answers false. A stop that arrives while `body` runs ends the loop before the next call.
template <class T, class Body>
asio::awaitable<void> every(Clock::duration period, Clock& clock, BroadcastReceiver<T> stop, Body body) {
  PeriodicTimer timer(period, clock);
  const auto executor = co_await asio::this_coro::executor;
  Pending<std::expected<T, Error>> stopping(executor, stop.recv());
  for (;;) {
    Pending<Clock::time_point> ticking(executor, timer.tick());
    const auto first = co_await select(stopping, ticking);
    if (first.index() == 0) co_return;
    if (!co_await body()) co_return;
  }
}

}  // namespace vk::runtime
