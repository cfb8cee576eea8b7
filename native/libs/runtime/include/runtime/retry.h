// The retry-with-back-off loop:
//
//   auto connected = co_await runtime::retry(backoff, [&] { return connect(endpoint); },
//                                            [](const auto& outcome) { return !outcome; });
#pragma once

#include <asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "runtime/backoff.h"
#include "runtime/time.h"

namespace vk::runtime {

namespace detail {
template <class A>
struct AwaitedValue;
template <class T, class Executor>
struct AwaitedValue<asio::awaitable<T, Executor>> {
  using type = T;
};
}  // namespace detail

// Awaits `op()` until `should_retry` refuses its outcome or `backoff` grants no further wait,
// sleeping each granted wait on the back-off's clock in between; returns the last outcome.
template <class Op, class ShouldRetry>
auto retry(ExponentialBackoff& backoff, Op op, ShouldRetry should_retry)
    -> asio::awaitable<typename detail::AwaitedValue<std::invoke_result_t<Op&>>::type> {
  for (;;) {
    auto outcome = co_await op();
    if (!should_retry(std::as_const(outcome))) co_return outcome;
    const auto wait = backoff.next_backoff();
    if (!wait) co_return outcome;
    co_await sleep(*wait, backoff.clock());
  }
}

}  // namespace vk::runtime
