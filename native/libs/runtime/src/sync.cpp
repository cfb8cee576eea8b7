/*
 * Mutex and reader-writer lock for coroutines, which queue up instead of blocking their thread.
 * The short-held mutex_ guards the lock state and the queue. A releasing holder updates the state
 * on behalf of the waiters it wakes, so they own the lock before they resume and newcomers cannot
 * slip in between.
 */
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
  // The exchange yields the old value: false means the mutex became free since try_lock and is now
  // taken, true that the caller has to wait.
  co_await detail::park_in(mutex_, waiters_, [this](std::monostate&) { return std::exchange(locked_, true); });
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  // Declared before the guard, so it is destroyed after mutex_ is released.
  detail::Wakeups next;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes to the first waiter; the mutex stays locked.
  next.add(waiters_.pop());
}

// The caller holds mutex_. A non-empty queue turns away even readers, so a stream of them cannot
// overtake a waiting writer.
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

bool AsyncRwLock::try_acquire(bool write) {
  std::lock_guard lock(mutex_);
  return acquire(write);
}

asio::awaitable<void> AsyncRwLock::acquire_in_turn(bool write) {
  if (try_acquire(write)) co_return;
  co_await detail::park_in(mutex_, waiters_, [this, write](bool& writes) {
    // Kept with the waiter, for release() to tell writers from readers.
    writes = write;
    return !acquire(write);
  });
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire_in_turn(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire_in_turn(true);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!try_acquire(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!try_acquire(true)) return std::nullopt;
  return WriteGuard(this);
}

std::size_t AsyncRwLock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncRwLock::release(bool write) {
  detail::Wakeups<bool> granted;
  std::lock_guard lock(mutex_);
  if (write) {
    writer_ = false;
  } else {
    --readers_;
  }
  // Hand the lock to the waiters at the front: one writer, or every reader up to the next
  // writer.
  while (!waiters_.empty() && !writer_) {
    // With reader, reader, writer queued, a leaving writer admits both readers (readers_ = 2) and
    // stops at the writer, which gets its turn when the count is back to 0.
    if (waiters_.front().payload) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.add(waiters_.pop());
  }
}

}  // namespace vk::runtime
