#pragma once

// Asynchronous locks for coroutine tasks. Waiters are served strictly in arrival order: a
// release hands the lock straight to the first waiter. A waiting task that is cancelled leaves
// the queue without taking the lock.

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_queue.h"

namespace vk::runtime {

namespace detail {

// Holds a lock until destroyed or unlock()ed; movable. `Release` is the owner's release function.
template <class Lock, void (Lock::*Release)()>
class LockGuard {
 public:
  explicit LockGuard(Lock* lock) : lock_(lock) {}
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  void unlock() {
    if (lock_) (std::exchange(lock_, nullptr)->*Release)();
  }

 private:
  Lock* lock_;
};

}  // namespace detail

class AsyncMutex {
  void unlock();

 public:
  using Guard = detail::LockGuard<AsyncMutex, &AsyncMutex::unlock>;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock if it is free right now (never ahead of a waiter).
  std::optional<Guard> try_lock();
  // How many tasks wait for the lock.
  std::size_t waiters() const;

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitQueue<> waiters_;
};

// A reader/writer lock: readers share it, a writer holds it alone. Fair: once a writer waits,
// readers that come after it wait behind it.
class AsyncRwLock {
  void release_read() { release(false); }
  void release_write() { release(true); }

 public:
  using ReadGuard = detail::LockGuard<AsyncRwLock, &AsyncRwLock::release_read>;
  using WriteGuard = detail::LockGuard<AsyncRwLock, &AsyncRwLock::release_write>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // How many tasks wait for the lock.
  std::size_t waiters() const;

 private:
  // Takes the lock for the kind of access if that is possible now; under mutex_.
  bool acquire(bool write);
  // Takes the lock, waiting in line when it is not free.
  asio::awaitable<void> acquire_in_turn(bool write);
  bool try_acquire(bool write);
  void release(bool write);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitQueue<bool> waiters_;  // payload: whether the waiter writes
};

// A value built once, asynchronously, on first use. Concurrent first callers wait for the one
// initialiser; if it fails (throws) or its task is cancelled, the next waiting caller builds.
template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value, if it has been built.
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, built first by `co_await factory()` (an asio::awaitable<T>) if there is none.
  template <class Factory>
  asio::awaitable<std::reference_wrapper<T>> get_or_init(Factory factory) {
    if (T* value = get()) co_return *value;
    auto guard = co_await building_.lock();
    if (T* value = get()) co_return *value;
    value_.emplace(co_await factory());
    ready_.store(true, std::memory_order_release);
    co_return *value_;
  }

 private:
  AsyncMutex building_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace vk::runtime
