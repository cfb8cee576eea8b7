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

// The same, handing `work`'s outcome to `report` while the span is still entered, so that what
// `report` logs (an error, a return value) records the span: one shape for every traced call.
template <class T, class Executor, class Report>
asio::awaitable<T, Executor> instrument(Span span, asio::awaitable<T, Executor> work, Report report) {
  auto entered = span.enter();
  auto outcome = co_await std::move(work);
  report(std::as_const(outcome));
  co_return outcome;
}

}  // namespace vk::tracing
