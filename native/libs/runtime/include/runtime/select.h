#pragma once

// Waiting for whichever of two operations completes first without losing the other's result.
//
// A Pending<T> starts an operation at once as a child of the calling task (on the same executor)
// and keeps its result until it is taken. select(a, b) takes the result of the first to
// complete; the other keeps running, or keeps the result it already has, and can be selected
// again later. Dropping a Pending cancels its operation and discards any result.
//
// The cancellation reaches the operation through its executor, and a completion already queued
// runs first, so a dropped operation can go on for a moment after its Pending and the caller's
// frame are gone: it must share, not borrow, what it uses once it has suspended. The waits of
// PeriodicTimer::tick and BroadcastReceiver::recv do.
//
// The pattern for a server that must never drop an accepted connection while it also does
// periodic work:
//
//   auto executor = co_await asio::this_coro::executor;
//   Pending<Socket> accepting(executor, acceptor.async_accept(asio::use_awaitable));
//   Pending<Clock::time_point> ticking(executor, timer.tick());
//   for (;;) {
//     auto first = co_await select(accepting, ticking);
//     if (first.index() == 0) {
//       serve(std::get<0>(std::move(first)));
//       accepting = Pending<Socket>(executor, acceptor.async_accept(asio::use_awaitable));
//     } else {
//       if (stop_requested()) break;
//       ticking = Pending<Clock::time_point>(executor, timer.tick());
//     }
//   }
//
// One accept is outstanding at all times and is never cancelled by a tick.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/detail/wait_queue.h"

namespace vk::runtime {

namespace detail {

// Wakes one waiting select once any operation it watches has completed.
class Notifier {
 public:
  void fire() {
    Wakeups wake;
    std::lock_guard lock(mutex_);
    fired_ = true;
    wake.add_all(waiters_);
  }

  asio::awaitable<void> wait() {
    co_await park_in(mutex_, waiters_, [this](std::monostate&) { return !fired_; });
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  WaitQueue<> waiters_;
};

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct PendingState {
  std::mutex mutex;
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
  bool done = false;
  std::shared_ptr<Notifier> watcher;
  asio::cancellation_signal cancel;

  void complete(std::exception_ptr failure) {
    std::shared_ptr<Notifier> notify;
    {
      std::lock_guard lock(mutex);
      error = failure;
      done = true;
      notify = watcher;
    }
    if (notify) notify->fire();
  }

  void watch(std::shared_ptr<Notifier> notifier) {
    bool already_done;
    {
      std::lock_guard lock(mutex);
      watcher = notifier;
      already_done = done;
    }
    if (already_done) notifier->fire();
  }

  void unwatch() {
    std::lock_guard lock(mutex);
    watcher.reset();
  }
};

template <class T>
asio::awaitable<void> run_pending(std::shared_ptr<PendingState<T>> state, asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
    std::lock_guard lock(state->mutex);
    state->value.emplace();
  } else {
    auto value = co_await std::move(operation);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(value));
  }
}

}  // namespace detail

template <class T>
class Pending {
 public:
  // No operation.
  Pending() = default;

  // Starts `operation` now on `executor` (normally the calling task's own).
  Pending(asio::any_io_executor executor, asio::awaitable<T> operation)
      : executor_(std::move(executor)), state_(std::make_shared<detail::PendingState<T>>()) {
    asio::co_spawn(executor_, detail::run_pending(state_, std::move(operation)),
                   asio::bind_cancellation_slot(
                       state_->cancel.slot(), [state = state_](std::exception_ptr error) { state->complete(error); }));
  }

  Pending(Pending&& other) noexcept = default;
  Pending& operator=(Pending&& other) noexcept {
    if (this != &other) {
      cancel();
      executor_ = std::move(other.executor_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Pending() { cancel(); }

  // Whether an operation is held (running or with its result not yet taken).
  bool active() const { return state_ != nullptr; }
  bool ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits for the operation and takes its result (an exception it ended with is rethrown here);
  // the Pending is empty afterwards.
  asio::awaitable<detail::ValueOf<T>> take() {
    if (!ready()) {
      auto notifier = std::make_shared<detail::Notifier>();
      state_->watch(notifier);
      co_await notifier->wait();
      state_->unwatch();
    }
    co_return take_ready();
  }

  // The result of an operation that is ready(), taken.
  detail::ValueOf<T> take_ready() {
    auto state = std::move(state_);
    executor_ = {};
    std::lock_guard lock(state->mutex);
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->value);
  }

  // Cancels the operation, if it still runs, and empties the Pending.
  void cancel() {
    if (!state_) return;
    auto state = std::move(state_);
    if (!ready_locked(*state)) {
      // The signal belongs to the operation's executor.
      asio::dispatch(executor_, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    }
    executor_ = {};
  }

  void watch(std::shared_ptr<detail::Notifier> notifier) { state_->watch(std::move(notifier)); }
  void unwatch() { state_->unwatch(); }

 private:
  static bool ready_locked(detail::PendingState<T>& state) {
    std::lock_guard lock(state.mutex);
    return state.done;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<detail::PendingState<T>> state_;
};

// Waits until `a` or `b` has completed and takes that result (a first when both have). The other
// stays as it is. Both must be active().
template <class A, class B>
asio::awaitable<std::variant<detail::ValueOf<A>, detail::ValueOf<B>>> select(Pending<A>& a, Pending<B>& b) {
  using Result = std::variant<detail::ValueOf<A>, detail::ValueOf<B>>;
  if (!a.ready() && !b.ready()) {
    auto notifier = std::make_shared<detail::Notifier>();
    a.watch(notifier);
    b.watch(notifier);
    struct Unwatch {
      Pending<A>& a;
      Pending<B>& b;
      ~Unwatch() {
        if (a.active()) a.unwatch();
        if (b.active()) b.unwatch();
      }
    } unwatch{a, b};
    co_await notifier->wait();
  }
  if (a.ready()) co_return Result(std::in_place_index<0>, a.take_ready());
  co_return Result(std::in_place_index<1>, b.take_ready());
}

}  // namespace vk::runtime
