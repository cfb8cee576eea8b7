#include "tracing/writer.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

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

  using Item = std::variant<std::string, std::function<void()>>;

  // The writer thread: hands queued lines to the destination in order (and runs queued jobs in
  // their place) until released, then writes out what is left and stops.
  void drain() {
    std::string batch;
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !queue.empty() || released; });
      if (queue.empty()) break;
      if (auto* job = std::get_if<std::function<void()>>(&queue.front())) {
        auto run = std::move(*job);
        queue.pop_front();
        lock.unlock();
        run();
        lock.lock();
        continue;
      }
      batch.clear();
      while (!queue.empty() && queue.front().index() == 0) {
        auto& line = std::get<std::string>(queue.front());
        if (!batch.empty() && batch.size() + line.size() > kBatchBytes) break;
        batch += line;
        queue.pop_front();
      }
      lock.unlock();
      destination(batch);
      lock.lock();
      if (queue.empty()) report_drops(lock);
    }
    destination = nullptr;  // closes an owned descriptor
    stopped = true;
    done.notify_all();
  }

  void report_drops(std::unique_lock<std::mutex>& lock) {
    const auto total = dropped.load(std::memory_order_relaxed);
    if (total == reported || !drop_report) return;
    const auto count = total - reported;
    reported = total;
    auto report = drop_report;
    lock.unlock();
    report(count);
    lock.lock();
  }

  Destination destination;
  const std::size_t capacity;
  std::atomic<std::uint64_t> dropped{0};
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable done;
  std::deque<Item> queue;  // guarded by mutex, as are the flags and the drop report
  std::function<void(std::uint64_t)> drop_report;
  std::uint64_t reported = 0;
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

bool NonBlockingWriter::run_in_order(std::function<void()> job) const {
  std::lock_guard lock(state_->mutex);
  if (state_->released) return false;
  state_->queue.emplace_back(std::move(job));
  state_->ready.notify_one();
  return true;
}

void NonBlockingWriter::on_dropped(std::function<void(std::uint64_t dropped)> report) const {
  std::lock_guard lock(state_->mutex);
  state_->drop_report = std::move(report);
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
