#pragma once

// The suspension mechanism shared by the runtime's synchronisation primitives and channels: a
// coroutine parks a waiter in a FIFO queue guarded by the primitive's mutex, and whoever changes
// the primitive's state pops waiters and completes them. Completions are posted to the waiting
// coroutine's own executor, never run inline in the waker. A cancelled wait leaves the queue and
// resumes the coroutine with operation_aborted.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "runtime/complete_from_outside.h"

namespace vk::runtime::detail {

// Wraps a completion handler so that calling it posts the handler to its associated executor;
// the waker may be a thread outside the runtime that owns the waiting task.
template <class Handler>
auto post_to_handler(Handler handler) {
  return [handler = std::make_unique<Handler>(std::move(handler))](auto&&... args) mutable {
    runtime::complete_from_outside(std::move(handler), std::forward<decltype(args)>(args)...);
  };
}

// A FIFO queue of parked coroutines. Not synchronised itself: every call happens under the
// owning primitive's mutex. `Payload` travels with the waiter in both directions (a value a
// blocked sender offers, a value handed to a blocked receiver) and is given back on resumption.
template <class Payload = std::monostate>
class WaitQueue {
 public:
  struct Waiter;
  using WaiterPtr = std::shared_ptr<Waiter>;

  struct Waiter {
    Payload payload{};
    std::move_only_function<void(std::error_code, Payload)> complete;
    bool queued = false;
    typename std::list<WaiterPtr>::iterator position;
  };

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  Waiter& front() { return *waiters_.front(); }

  void push(WaiterPtr waiter) {
    Waiter& parked = *waiter;
    parked.queued = true;
    parked.position = waiters_.insert(waiters_.end(), std::move(waiter));
  }

  // Removes the front waiter; resume() it once the mutex is released.
  WaiterPtr pop() {
    WaiterPtr waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->queued = false;
    return waiter;
  }

  // Removes every waiter, in order.
  std::list<WaiterPtr> take_all() {
    for (auto& waiter : waiters_) waiter->queued = false;
    return std::exchange(waiters_, {});
  }

  // Removes the waiters whose payload satisfies `match`, in order.
  template <class Match>
  std::list<WaiterPtr> take_if(Match match) {
    std::list<WaiterPtr> taken;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (match((*it)->payload)) {
        (*it)->queued = false;
        taken.splice(taken.end(), waiters_, it);
      }
      it = next;
    }
    return taken;
  }

  // Removes `waiter` if it is still queued; true when it was.
  bool remove(const WaiterPtr& waiter) {
    if (!waiter->queued) return false;
    waiters_.erase(waiter->position);
    waiter->queued = false;
    return true;
  }

  // Resumes a popped waiter; call without holding the primitive's mutex.
  static void resume(const WaiterPtr& waiter, std::error_code error = {}) {
    auto complete = std::move(waiter->complete);
    complete(error, std::move(waiter->payload));
  }

  static void resume_all(std::list<WaiterPtr> waiters) {
    for (auto& waiter : waiters) resume(waiter);
  }

 private:
  std::list<WaiterPtr> waiters_;
};

// Waiters to resume once the primitive's mutex is released. Declare it before the lock guard:
// it resumes what it collected when it goes, after the guard has unlocked.
template <class Payload = std::monostate>
class Wakeups {
 public:
  using WaiterPtr = typename WaitQueue<Payload>::WaiterPtr;

  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { WaitQueue<Payload>::resume_all(std::move(waiters_)); }

  void add(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
  void add(std::list<WaiterPtr> waiters) { waiters_.splice(waiters_.end(), waiters); }
  void add_all(WaitQueue<Payload>& queue) { add(queue.take_all()); }

 private:
  std::list<WaiterPtr> waiters_;
};

// Suspends the calling coroutine until a waker resumes its waiter, and yields the waiter's
// payload. First, under `mutex`, `park(payload)` runs: it may fill the payload, and returns true
// to park or false to resume at once (through a post) without parking. A cancellation of the wait
// calls `on_cancel(waiter)`, which may take the waiter out of the queue and resume it.
template <class Payload, class Park, class OnCancel>
auto park_in(std::mutex& mutex, WaitQueue<Payload>& queue, Park park, OnCancel on_cancel) {
  using Queue = WaitQueue<Payload>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Payload)>(
      [&mutex, &queue, park = std::move(park), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto waiter = std::make_shared<typename Queue::Waiter>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        waiter->complete = post_to_handler(std::move(handler));
        if (slot.is_connected()) {
          // Weak, so that a waiter left in a destroyed queue releases its coroutine.
          slot.assign([on_cancel = std::move(on_cancel), weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            if (auto waiter = weak.lock()) on_cancel(waiter);
          });
        }
        std::unique_lock lock(mutex);
        if (park(waiter->payload)) {
          queue.push(std::move(waiter));
        } else {
          lock.unlock();
          Queue::resume(waiter);
        }
      },
      asio::use_awaitable);
}

// park_in whose cancellation ends the wait: the waiter leaves the queue and resumes with
// operation_aborted.
// Usage: `Payload p = co_await park_in(mutex, queue, [&](Payload& p) { ... });`
template <class Payload, class Park>
auto park_in(std::mutex& mutex, WaitQueue<Payload>& queue, Park park) {
  using Queue = WaitQueue<Payload>;
  return park_in(mutex, queue, std::move(park), [&mutex, &queue](const typename Queue::WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!queue.remove(waiter)) return;
    }
    Queue::resume(waiter, asio::error::operation_aborted);
  });
}

}  // namespace vk::runtime::detail
