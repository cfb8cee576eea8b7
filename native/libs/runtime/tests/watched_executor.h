#pragma once
// An io_context's executor that watches its copies: for tests of an operation completed from a
// thread that is not the executor's, that nothing of the executor is let go there after the
// handler ran.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>

namespace vk::runtime::testing {

// What a caller's executor sees of an operation's end: the thread that posted the outcome to it,
// whether the handler has run (the test sets handler_ran), how many copies of the executor live, and whether one of
// them went on another thread after the handler ran (which, had the handler ended the executor's context, would reach
// into the ended context). Shared with every copy, so that a copy that outlives the test still finds it.
struct ExecutorWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::thread::id> posted_from;
  bool handler_ran = false;
  std::size_t live_copies = 0;
  bool dropped_after_handler = false;
};

// The io_context's executor, watched. A copy dropped on a thread other than the context's after
// the outcome was posted waits a while for the handler, which it gives the chance to run first; a
// moved-from copy counts for nothing, as it holds nothing of the context.
class WatchedExecutor {
 public:
  WatchedExecutor(asio::io_context::executor_type inner, std::shared_ptr<ExecutorWatch> watch)
      : inner_(inner), watch_(std::move(watch)) {
    count(+1);
  }
  WatchedExecutor(const WatchedExecutor& other) noexcept : inner_(other.inner_), watch_(other.watch_) { count(+1); }
  WatchedExecutor(WatchedExecutor&& other) noexcept : inner_(other.inner_), watch_(std::move(other.watch_)) {}
  WatchedExecutor& operator=(const WatchedExecutor& other) noexcept {
    if (this != &other) {
      drop();
      inner_ = other.inner_;
      watch_ = other.watch_;
      count(+1);
    }
    return *this;
  }
  WatchedExecutor& operator=(WatchedExecutor&& other) noexcept {
    if (this != &other) {
      drop();
      inner_ = other.inner_;
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  ~WatchedExecutor() { drop(); }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  WatchedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class Function>
  void execute(Function&& function) const {
    if (watch_ != nullptr) {
      std::lock_guard lock(watch_->mutex);
      if (!watch_->posted_from) watch_->posted_from = std::this_thread::get_id();
    }
    asio::execution::execute(asio::require(inner_, asio::execution::blocking.never), std::forward<Function>(function));
  }
  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.watch_ == b.watch_;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }

 private:
  void count(int change) noexcept {
    if (watch_ == nullptr) return;
    std::lock_guard lock(watch_->mutex);
    watch_->live_copies += change;
    watch_->changed.notify_all();
  }
  void drop() noexcept {
    if (watch_ == nullptr) return;
    const bool foreign = !inner_.running_in_this_thread();
    std::unique_lock lock(watch_->mutex);
    if (foreign && watch_->posted_from) {
      watch_->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return watch_->handler_ran; });
      if (watch_->handler_ran) watch_->dropped_after_handler = true;
    }
    --watch_->live_copies;
    watch_->changed.notify_all();
    lock.unlock();
    watch_.reset();
  }

  asio::io_context::executor_type inner_;
  std::shared_ptr<ExecutorWatch> watch_;
};

}  // namespace vk::runtime::testing
