#pragma once

// Channels between tasks:
//   oneshot<T>()       one value, once;
//   channel<T>(n)      bounded, many senders, one receiver; a sender waits while n are queued;
//   broadcast<T>(n)    every receiver sees each value sent after it subscribed; the last n are
//                      kept, and a receiver that falls further behind is told how many it missed;
//   watch<T>(initial)  the latest value, and a wait for the next change.
// Every end is closed when dropped; the other side notices (Error::Kind::Closed or an empty
// result). Waits are cancellable and lose no value that was not handed over.

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait_queue.h"
#include "runtime/error.h"
#include "runtime/panic.h"

namespace vk::runtime {

namespace detail {

// Blocks the calling thread (not a runtime thread) in `queue` until it is resumed; `park` as for
// park_in.
template <class Payload, class Park>
void park_blocking(std::mutex& mutex, WaitQueue<Payload>& queue, Park park) {
  std::condition_variable resumed;
  bool done = false;
  auto waiter = std::make_shared<typename WaitQueue<Payload>::Waiter>();
  waiter->complete = [&](std::error_code, Payload) {
    std::lock_guard lock(mutex);
    done = true;
    resumed.notify_one();
  };
  std::unique_lock lock(mutex);
  if (!park(waiter->payload)) return;
  queue.push(waiter);
  resumed.wait(lock, [&] { return done; });
}

// State shared by the two ends of a one-shot channel.
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue<> receiver;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;                          // by the receiver
  WaitQueue<std::optional<T>> blocked_senders;  // payload: the value each offers
  WaitQueue<> receivers;                        // the receiver, when it waits
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;  // message n is at n % capacity
  std::uint64_t sent = 0;
  std::size_t senders = 1;
  std::size_t receiver_count = 0;
  WaitQueue<> receivers;  // those waiting
};

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitQueue<> receivers;  // those waiting for a change
};

// The counted sending end shared by the many-sender channels: copies count as senders, and the
// last one to go wakes the waiting receivers, which then see the channel closed.
template <class State>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() {
    if (!state_) return;
    Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) wake.add_all(state_->receivers);
  }

 protected:
  std::shared_ptr<State> state_;
};

}  // namespace detail

// ---- one-shot ----------------------------------------------------------------------------

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers `value`; false (and the value dropped) when the receiver is gone or it was sent.
  bool send(T value) { return finish(std::move(value)); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(state->mutex);
    if (!state->sender_alive) return false;
    state->sender_alive = false;
    wake.add_all(state->receiver);
    if (!value || !state->receiver_alive) return false;
    state->value = std::move(value);
    return true;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value, or Error::Kind::Closed when the sender went without sending.
  asio::awaitable<std::expected<T, Error>> recv() {
    co_await detail::park_in(state_->mutex, state_->receiver, [this](std::monostate&) { return pending(); });
    co_return try_recv();
  }

  // recv() for a thread outside the runtime.
  std::expected<T, Error> blocking_recv() {
    detail::park_blocking(state_->mutex, state_->receiver, [this](std::monostate&) { return pending(); });
    return try_recv();
  }

  // The value if it is there: Error::Kind::Empty while the sender may still send.
  std::expected<T, Error> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return std::exchange(state_->value, std::nullopt).value();
    return std::unexpected(Error(state_->sender_alive ? Error::Kind::Empty : Error::Kind::Closed));
  }

 private:
  bool pending() const { return !state_->value && state_->sender_alive; }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- bounded, many senders, one receiver ---------------------------------------------------

template <class T>
class Sender : public detail::SenderHandle<detail::ChannelState<T>> {
  using detail::SenderHandle<detail::ChannelState<T>>::state_;

 public:
  using detail::SenderHandle<detail::ChannelState<T>>::SenderHandle;

  // Queues `value`, waiting while the channel is full (waiting senders are served in arrival
  // order); Error::Kind::Closed, and the value dropped, when the receiver is gone or closed. A
  // cancelled send has not queued its value.
  asio::awaitable<std::expected<void, Error>> send(T value) {
    for (;;) {
      auto queued = offer(value);
      if (queued || queued.error() != Error::Kind::Full) co_return queued;
      auto returned = co_await detail::park_in(state_->mutex, state_->blocked_senders, [&](std::optional<T>& offered) {
        // Parked or not, the value travels in the payload; it comes back unless taken.
        offered.emplace(std::move(value));
        return !state_->closed && !has_room();
      });
      // Empty when the receiver took the value; otherwise try again (room, or closed).
      if (!returned) co_return std::expected<void, Error>();
      value = std::move(*returned);
    }
  }

  // Queues `value` if there is room now: Error::Kind::Full or Closed otherwise.
  std::expected<void, Error> try_send(T value) { return offer(value); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  // Moves `value` into the queue if it has room.
  std::expected<void, Error> offer(T& value) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(Error(Error::Kind::Closed));
    if (!has_room()) return std::unexpected(Error(Error::Kind::Full));
    state_->queue.push_back(std::move(value));
    wake.add_all(state_->receivers);
    return {};
  }

  // Room for one more, and no earlier sender waiting for it.
  bool has_room() const { return state_->queue.size() < state_->capacity && state_->blocked_senders.empty(); }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    close();
    std::lock_guard lock(state_->mutex);
    state_->queue.clear();
  }

  // The next value; empty once every sender is gone (or the channel closed) and the queue is
  // drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto value = try_recv();
      if (value) co_return std::move(*value);
      if (value.error() == Error::Kind::Closed) co_return std::nullopt;
      co_await detail::park_in(state_->mutex, state_->receivers, [this](std::monostate&) { return waits(); });
    }
  }

  // recv() for a thread outside the runtime.
  std::optional<T> blocking_recv() {
    for (;;) {
      auto value = try_recv();
      if (value) return std::move(*value);
      if (value.error() == Error::Kind::Closed) return std::nullopt;
      detail::park_blocking(state_->mutex, state_->receivers, [this](std::monostate&) { return waits(); });
    }
  }

  // The next value if one is queued: Error::Kind::Empty, or Closed once nothing more can come.
  std::expected<T, Error> try_recv() {
    detail::Wakeups<std::optional<T>> wake;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) {
      bool ended = state_->senders == 0 || state_->closed;
      return std::unexpected(Error(ended ? Error::Kind::Closed : Error::Kind::Empty));
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->blocked_senders.empty()) return value;
    // The freed place goes to the first waiting sender's value.
    auto sender = state_->blocked_senders.pop();
    state_->queue.push_back(std::move(*sender->payload));
    sender->payload.reset();
    wake.add(std::move(sender));
    return value;
  }

  // Refuses further values; those already queued can still be received. Waiting senders get
  // Error::Kind::Closed.
  void close() {
    detail::Wakeups<std::optional<T>> wake;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    wake.add_all(state_->blocked_senders);
  }

 private:
  bool waits() const { return state_->queue.empty() && state_->senders > 0 && !state_->closed; }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("a channel needs a capacity of at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- broadcast -------------------------------------------------------------------------------

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender : public detail::SenderHandle<detail::BroadcastState<T>> {
  using detail::SenderHandle<detail::BroadcastState<T>>::state_;

 public:
  using detail::SenderHandle<detail::BroadcastState<T>>::SenderHandle;

  // Sends `value` to every receiver; returns how many there are, or Error::Kind::Closed (and
  // drops the value) when there is none.
  std::expected<std::size_t, Error> send(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_count == 0) return std::unexpected(Error(Error::Kind::Closed));
    state_->ring[state_->sent % state_->ring.size()] = std::move(value);
    ++state_->sent;
    wake.add_all(state_->receivers);
    return state_->receiver_count;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_count;
  }
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : place_(std::make_shared<Place>(std::move(state))) {
    auto& shared = *place_->state;
    std::lock_guard lock(shared.mutex);
    ++shared.receiver_count;
    place_->next = shared.sent;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!place_) return;
    std::lock_guard lock(place_->state->mutex);
    --place_->state->receiver_count;
  }

  // The next value. Error::Kind::Lagged (skipped(): how many were missed) when older values were
  // overwritten before this receiver got them; the next call continues from the oldest value
  // still kept. Error::Kind::Closed once every sender is gone and all values are received.
  // The wait shares the receiver's place, so it may end after the receiver is gone (a dropped
  // Pending).
  asio::awaitable<std::expected<T, Error>> recv() { return receive(place_); }

  // The next value if there is one: Error::Kind::Empty, Lagged or Closed otherwise.
  std::expected<T, Error> try_recv() { return take(*place_); }

 private:
  // The channel and the number of the next message this receiver gets.
  struct Place {
    explicit Place(std::shared_ptr<detail::BroadcastState<T>> state) : state(std::move(state)) {}
    std::shared_ptr<detail::BroadcastState<T>> state;
    std::uint64_t next = 0;
  };

  static asio::awaitable<std::expected<T, Error>> receive(std::shared_ptr<Place> place) {
    for (;;) {
      auto value = take(*place);
      if (value || value.error() != Error::Kind::Empty) co_return value;
      auto& shared = *place->state;
      co_await detail::park_in(shared.mutex, shared.receivers,
                               [&](std::monostate&) { return place->next == shared.sent && shared.senders > 0; });
    }
  }

  static std::expected<T, Error> take(Place& place) {
    auto& shared = *place.state;
    std::lock_guard lock(shared.mutex);
    const std::uint64_t capacity = shared.ring.size();
    if (place.next == shared.sent) {
      return std::unexpected(Error(shared.senders > 0 ? Error::Kind::Empty : Error::Kind::Closed));
    }
    const std::uint64_t oldest = shared.sent > capacity ? shared.sent - capacity : 0;
    if (place.next < oldest) {
      auto skipped = oldest - place.next;
      place.next = oldest;
      return std::unexpected(Error::lagged(skipped));
    }
    return *shared.ring[place.next++ % capacity];
  }

  std::shared_ptr<Place> place_;
};

// A broadcast channel keeping the last `capacity` (at least 1) values.
template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  if (capacity == 0) panic("a broadcast channel needs a capacity of at least 1");
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

// ---- watch -----------------------------------------------------------------------------------

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // A copy of the latest value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return seen_ != state_->version;
  }

  // Waits until a value newer than the last seen one is there and marks it seen;
  // Error::Kind::Closed when the sender is gone and nothing newer came.
  asio::awaitable<std::expected<void, Error>> changed() {
    co_await detail::park_in(state_->mutex, state_->receivers,
                             [this](std::monostate&) { return seen_ == state_->version && state_->sender_alive; });
    std::lock_guard lock(state_->mutex);
    if (seen_ == state_->version) co_return std::unexpected(Error(Error::Kind::Closed));
    seen_ = state_->version;
    co_return std::expected<void, Error>();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    wake.add_all(state_->receivers);
  }

  // Replaces the value and wakes every receiver waiting for a change.
  void send(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    wake.add_all(state_->receivers);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace vk::runtime
