#include "runtime/sync.h"

namespace vk::runtime {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await detail::park_in(mutex_, waiters_,
                           [this](std::monostate&) { return std::exchange(locked_, true); });
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes to the first waiter; the mutex stays locked.
  auto next = waiters_.pop();
  lock.unlock();
  detail::WaitQueue<>::resume(next);
}

bool AsyncRwLock::acquire(bool write) {
  if (writer_ || !waiters_.empty()) return false;
  if (write) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  co_await detail::park_in(mutex_, waiters_, [this](bool& write) {
    write = false;
    return !acquire(false);
  });
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await detail::park_in(mutex_, waiters_, [this](bool& write) {
    write = true;
    return !acquire(true);
  });
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!acquire(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!acquire(true)) return std::nullopt;
  return WriteGuard(this);
}

std::size_t AsyncRwLock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncRwLock::release(bool write) {
  std::list<detail::WaitQueue<bool>::WaiterPtr> granted;
  {
    std::lock_guard lock(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Hand the lock to the waiters at the front: one writer, or every reader up to the next
    // writer.
    while (!waiters_.empty() && !writer_) {
      if (waiters_.front().payload) {
        if (readers_ > 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(waiters_.pop());
    }
  }
  detail::WaitQueue<bool>::resume_all(std::move(granted));
}

}  // namespace vk::runtime
