#include "tracing/writer.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vk::tracing {
namespace {

// Lines handed to the destination at once, at most about this many bytes.
constexpr std::size_t kBatchBytes = 64 * 1024;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Closes an owned descriptor when the last copy of the destination goes.
struct OwnedFd {
  int fd;
  ~OwnedFd() { ::close(fd); }
};

}  // namespace

Destination fd_destination(int fd, FdOwnership ownership) {
  if (ownership == FdOwnership::borrowed) {
    return [fd](std::string_view lines) { write_all(fd, lines); };
  }
  auto owned = std::make_shared<OwnedFd>(fd);
  return [owned](std::string_view lines) { write_all(owned->fd, lines); };
}

struct NonBlockingWriter::State {
  State(Destination destination, std::size_t capacity)
      : destination(std::move(destination)), capacity(capacity) {}

  // The writer thread: hands queued lines to the destination in order until released, then
  // writes out what is left and stops.
  void drain() {
    std::string batch;
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !queue.empty() || released; });
      if (queue.empty()) break;
      batch.clear();
      while (!queue.empty() && (batch.empty() || batch.size() + queue.front().size() <= kBatchBytes)) {
        batch += queue.front();
        queue.pop_front();
      }
      lock.unlock();
      destination(batch);
      lock.lock();
    }
    destination = nullptr;  // closes an owned descriptor
    stopped = true;
    done.notify_all();
  }

  Destination destination;
  const std::size_t capacity;
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable done;
  std::deque<std::string> queue;  // guarded by mutex, as are the flags
  bool released = false;
  bool stopped = false;
};

std::pair<NonBlockingWriter, WriterGuard> NonBlockingWriter::create(Destination destination,
                                                                    std::size_t capacity) {
  auto state = std::make_shared<State>(std::move(destination), capacity);
  // The thread keeps the state alive, so a guard that stops waiting can leave it running.
  std::thread([state] { state->drain(); }).detach();
  return {NonBlockingWriter(state), WriterGuard(state)};
}

bool NonBlockingWriter::write(std::string line) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->released && state_->queue.size() < state_->capacity) {
      state_->queue.push_back(std::move(line));
      state_->ready.notify_one();
      return true;
    }
  }
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t NonBlockingWriter::dropped_lines() const {
  return state_->dropped.load(std::memory_order_relaxed);
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool WriterGuard::release(std::chrono::milliseconds wait) {
  if (!state_) return true;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  state->released = true;
  state->ready.notify_one();
  return state->done.wait_for(lock, wait, [&] { return state->stopped; });
}

}  // namespace vk::tracing
