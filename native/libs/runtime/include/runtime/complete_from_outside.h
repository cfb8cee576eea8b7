#pragma once
// Completing an asynchronous operation from a thread that is not its handler's: a gRPC thread, a
// waker outside the runtime that owns the waiting task.

#include <atomic>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace vk::runtime {

// Runs `handler(args...)` on the handler's associated executor. The handler runs only once this
// thread has let go of everything of that executor, which posting it leaves behind: its owner may
// end it as soon as the handler has run, and a copy of a strand dropped here after that would
// reach into the ended context. The wait is for the rest of the post alone, as a rule not even a
// microsecond.
// The handler comes on the heap, where it went once when its operation started, and only the
// pointer moves from there on: moving a handler itself may leave a copy of its executor in the
// moved-from object (Asio's executor_binder copies its executor when it is moved), which would go
// whenever that object goes, after the hand-over as likely as not.
template <class Handler, class... Args>
void complete_from_outside(std::unique_ptr<Handler> handler, Args... args) {
  auto handed_over = std::make_shared<std::atomic<bool>>(false);
  {
    const auto executor = asio::get_associated_executor(*handler);
    asio::post(executor, [handler = std::move(handler), handed_over, ... args = std::move(args)]() mutable {
      handed_over->wait(false, std::memory_order_acquire);
      asio::get_associated_cancellation_slot(*handler).clear();
      Handler& target = *handler;
      std::move(target)(std::move(args)...);
    });
  }
  handed_over->store(true, std::memory_order_release);
  handed_over->notify_one();
}

}  // namespace vk::runtime
