// A time limit on one operation of a stream: the operation's result, or nothing when the limit
// passed first and the operation did not succeed (it is cancelled then). The result type is an
// std::expected.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "lockdown-ipc/framing.h"
#include "runtime/time.h"

namespace vk::lockdown_ipc {

template <typename T>
asio::awaitable<std::optional<T>> within(runtime::Clock::duration limit, runtime::Clock& clock, Stream& stream,
                                         asio::awaitable<T> operation) {
  if (&clock != &runtime::default_clock()) {
    auto result = co_await runtime::timeout(limit, std::move(operation), clock);
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  }

  // On the real clock a plain timer runs beside the operation and cancels the stream's pending
  // operation when it expires. Unlike a race of the two, which waits for the loser to wind down,
  // this lets the operation's completion resume the caller at once: every exchange pays for it.
  // The timer's handler runs on the caller's strand, as the operation does, and acts only while
  // the operation is pending.
  struct Pending {
    bool active = true;
    bool expired = false;
  };
  auto pending = std::make_shared<Pending>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([pending, &stream](asio::error_code ec) {
    if (ec || !pending->active) return;
    pending->expired = true;
    asio::error_code ignored;
    stream.cancel(ignored);
  });
  struct Settle {
    Pending& pending;
    asio::steady_timer& timer;
    ~Settle() {
      pending.active = false;
      timer.cancel();
    }
  } settle{*pending, timer};
  T result = co_await std::move(operation);
  if (pending->expired && !result) co_return std::nullopt;
  co_return result;
}

}  // namespace vk::lockdown_ipc
