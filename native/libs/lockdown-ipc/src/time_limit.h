// Time limits on the operations of one stream, one operation at a time: the operation's result,
// or nothing when its limit passed first and the operation did not succeed (it is cancelled then).
// The result type is an std::expected.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "lockdown-ipc/framing.h"
#include "runtime/time.h"

namespace vk::lockdown_ipc {

class TimeLimit {
 public:
  explicit TimeLimit(runtime::Clock& clock) : clock_(&clock) {}

  template <typename T>
  asio::awaitable<std::optional<T>> run(Stream& stream, runtime::Clock::duration limit, asio::awaitable<T> operation) {
    if (clock_ != &runtime::default_clock()) {
      auto result = co_await runtime::timeout(limit, std::move(operation), *clock_);
      if (!result) co_return std::nullopt;
      co_return std::move(*result);
    }
    std::shared_ptr<Watch> watch = co_await watch_for_this_task();
    watch->stream = &stream;
    watch->deadline = std::chrono::steady_clock::now() + limit;
    watch->armed = true;
    watch->expired = false;
    if (!watch->waiting || watch->timer.expiry() > watch->deadline) wait(watch);
    struct Disarm {
      std::shared_ptr<Watch> watch;
      ~Disarm() { watch->armed = false; }
    } disarm{watch};
    T result = co_await std::move(operation);
    if (watch->expired && !result) co_return std::nullopt;
    co_return result;
  }

 private:
  // On the real clock one timer runs beside the stream's operations. Beginning a limit only moves
  // the deadline; the timer is set again when it fires and finds the deadline moved later, so a
  // limit begun on every exchange costs no system call. The timer belongs to the task that uses
  // the stream, so its handler runs on that task's strand, as the operations do; it touches the
  // stream only while a limit is armed, which is never once the stream's owner has moved on, so a
  // timer left behind simply runs out. An injected clock (tests) races each operation against a
  // sleep on that clock instead.
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    Stream* stream = nullptr;
    runtime::Clock::time_point deadline;
    bool armed = false;
    bool expired = false;
    bool waiting = false;
  };

  asio::awaitable<std::shared_ptr<Watch>> watch_for_this_task() {
    auto executor = co_await asio::this_coro::executor;
    if (!watch_ || watch_->executor != executor) watch_ = std::make_shared<Watch>(executor);
    co_return watch_;
  }

  static void wait(const std::shared_ptr<Watch>& watch) {
    watch->waiting = true;
    watch->timer.expires_at(watch->deadline);
    watch->timer.async_wait([watch](asio::error_code ec) {
      if (ec) return;  // set again (a new wait is on) or gone
      if (!watch->armed) {
        watch->waiting = false;
      } else if (std::chrono::steady_clock::now() < watch->deadline) {
        wait(watch);
      } else {
        watch->waiting = false;
        watch->expired = true;
        asio::error_code ignored;
        watch->stream->cancel(ignored);
      }
    });
  }

  runtime::Clock* clock_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace vk::lockdown_ipc
