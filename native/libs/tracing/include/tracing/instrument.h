#pragma once
// Running a coroutine inside a span:
//   co_return co_await vk::tracing::instrument(span, do_work());
// The span stays on the task's span stack while `work` runs, across its suspensions; under the
// runtime every resumption installs the task's own context, so this holds across thread hops.

#include <asio/awaitable.hpp>
#include <utility>

#include "tracing/tracing.h"

namespace vk::tracing {

template <class T, class Executor>
asio::awaitable<T, Executor> instrument(Span span, asio::awaitable<T, Executor> work) {
  auto entered = span.enter();
  co_return co_await std::move(work);
}

}  // namespace vk::tracing
