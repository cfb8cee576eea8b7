#include "tracing/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace vk::tracing {
namespace {

// Lines handed to the destination at once, at most about this many bytes.
constexpr std::size_t kBatchBytes = 64 * 1024;

// The lines in `text`, a last one without its line feed included.
std::uint64_t count_lines(std::string_view text) {
  auto count = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++count;
  return count;
}

// Removes the last `bytes` of a regular file: the start of a line that did not fit. Nothing else
// appends to the file meanwhile, as each file has one writer.
void cut_back(int fd, std::size_t bytes) {
  struct stat info {};
  if (bytes == 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (static_cast<std::uintmax_t>(info.st_size) < bytes) return;
  [[maybe_unused]] const int cut = ::ftruncate(fd, info.st_size - static_cast<off_t>(bytes));
}

// Closes an owned descriptor when the last copy of the destination goes.
struct OwnedFd {
  int fd;
  ~OwnedFd() { ::close(fd); }
};

}  // namespace

std::expected<void, Unwritten> write_lines(int fd, std::string_view lines) {
  std::size_t done = 0;
  while (done < lines.size()) {
    const auto written = ::write(fd, lines.data() + done, lines.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    const std::string reason = written < 0 ? std::error_code(errno, std::generic_category()).message()
                                           : "nothing could be written";
    const auto last_feed = lines.substr(0, done).rfind('\n');
    const std::size_t whole = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    cut_back(fd, done - whole);
    return std::unexpected(Unwritten{count_lines(lines.substr(whole)), reason});
  }
  return {};
}

Destination fd_destination(int fd, FdOwnership ownership) {
  if (ownership == FdOwnership::borrowed) {
    return [fd](std::string_view lines) { return write_lines(fd, lines); };
  }
  auto owned = std::make_shared<OwnedFd>(fd);
  return [owned](std::string_view lines) { return write_lines(owned->fd, lines); };
}

struct NonBlockingWriter::State {
  State(Destination destination, std::size_t capacity) : destination(std::move(destination)), capacity(capacity) {}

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
        ++popped;
      }
      lock.unlock();
      auto outcome = destination(batch);
      lock.lock();
      account(std::move(outcome), lock);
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

  // Counts the lines the destination could not write, warning once when that starts, and hands
  // the count to the report once a write succeeds again. The failure has passed only once the
  // line the report logs is written; were it lost too, its count goes into the next report.
  void account(std::expected<void, Unwritten> outcome, std::unique_lock<std::mutex>& lock) {
    const auto lost = outcome ? 0 : outcome.error().lines;
    if (report) {
      if (report->through <= popped - lost) {
        report.reset();
      } else if (report->through <= popped) {
        unwritten.lines += report->lines;
        report.reset();
      }
    }
    if (!outcome) {
      if (unwritten.lines == 0 && !report) {
        unwritten.reason = outcome.error().reason;
        std::fprintf(stderr,
                     "cannot write log lines: %s; the lines lost are counted and logged once writing works again\n",
                     unwritten.reason.c_str());
      }
      unwritten.lines += lost;
      return;
    }
    if (unwritten.lines == 0 || report) return;
    const auto counted = std::exchange(unwritten, Unwritten{});
    if (!unwritten_report) return;
    auto log_report = unwritten_report;
    lock.unlock();
    log_report(counted);
    lock.lock();
    if (pushed > popped) report = Report{counted.lines, pushed};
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
  std::function<void(const Unwritten&)> unwritten_report;
  Unwritten unwritten;  // lost and in no report yet
  // A report of lost lines still on its way to the destination: the count it carries, and the
  // number of lines queued up to and including it.
  struct Report {
    std::uint64_t lines;
    std::uint64_t through;
  };
  std::optional<Report> report;
  std::uint64_t pushed = 0;  // lines queued so far
  std::uint64_t popped = 0;  // lines handed to the destination so far
  bool released = false;
  bool stopped = false;
};

std::pair<NonBlockingWriter, WriterGuard> NonBlockingWriter::create(Destination destination, std::size_t capacity) {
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
      ++state_->pushed;
      state_->ready.notify_one();
      return true;
    }
  }
  state_->dropped.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::uint64_t NonBlockingWriter::dropped_lines() const { return state_->dropped.load(std::memory_order_relaxed); }

bool NonBlockingWriter::run_in_order(std::function<void()> job) const {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return false;
  state_->queue.emplace_back(std::move(job));
  state_->ready.notify_one();
  return true;
}

void NonBlockingWriter::on_dropped(std::function<void(std::uint64_t dropped)> report) const {
  std::lock_guard lock(state_->mutex);
  state_->drop_report = std::move(report);
}

void NonBlockingWriter::on_unwritten(std::function<void(const Unwritten& lost)> report) const {
  std::lock_guard lock(state_->mutex);
  state_->unwritten_report = std::move(report);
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
