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

class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlock()ed; movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock if it is free right now (never ahead of a waiter).
  std::optional<Guard> try_lock();
  // How many tasks wait for the lock.
  std::size_t waiters() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  detail::WaitQueue<> waiters_;
};

// A reader/writer lock: readers share it, a writer holds it alone. Fair: once a writer waits,
// readers that come after it wait behind it.
class AsyncRwLock {
 public:
  template <bool Write>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release(Write);
    }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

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
