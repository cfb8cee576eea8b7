#pragma once
// Writers that never block the caller: lines go into a bounded queue that one dedicated thread
// drains, in order, into a destination.
//
//   auto [writer, guard] = vk::tracing::NonBlockingWriter::create(
//       vk::tracing::fd_destination(STDOUT_FILENO), 128'000);
//   writer.write(line);   // false when dropped (queue full, or guard released)
//   guard.release();      // writes out what is queued, stops the thread (bounded wait)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vk::tracing {

// Receives whole lines, possibly several at once, on the writer's thread. Its failures are the
// destination's own business: the writer neither retries nor reports them.
using Destination = std::function<void(std::string_view lines)>;

enum class FdOwnership : std::uint8_t { borrowed, owned };

// Writes to a file descriptor, retrying short writes; closes it when the writer stops if owned.
Destination fd_destination(int fd, FdOwnership ownership = FdOwnership::borrowed);

class WriterGuard;

// A handle to one writer; copies share it.
class NonBlockingWriter {
public:
  struct State;

  static std::pair<NonBlockingWriter, WriterGuard> create(Destination destination, std::size_t capacity);

  // Queues one line (the caller includes the line feed). Never waits; false when dropped.
  bool write(std::string line) const;
  // Lines dropped so far: queue full or written after the guard was released.
  std::uint64_t dropped_lines() const;

  // Queues a job that the writer's thread runs once every line queued before it is written
  // (a full queue does not refuse it). False, and the job is not run, once the guard was
  // released.
  bool run_in_order(std::function<void()> job) const;
  // Called on the writer's thread whenever its queue has drained after lines were dropped, with
  // the number dropped since the previous call. Set it before lines flow.
  void on_dropped(std::function<void(std::uint64_t dropped)> report) const;

private:
  explicit NonBlockingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Releasing (or destroying) the guard makes the writer write out what is queued and stop; the
// caller waits at most `wait` for that. Lines written afterwards are dropped.
class WriterGuard {
public:
  static constexpr std::chrono::milliseconds kDefaultWait{1000};

  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  // Returns whether the writer finished within `wait`. Releasing twice does nothing.
  bool release(std::chrono::milliseconds wait = kDefaultWait);

private:
  friend class NonBlockingWriter;
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter::State> state) : state_(std::move(state)) {}
  std::shared_ptr<NonBlockingWriter::State> state_;
};

}  // namespace vk::tracing
