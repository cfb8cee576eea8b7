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
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vk::tracing {

// Lines a destination could not write, all of them whole, and the failure's text.
struct Unwritten {
  std::uint64_t lines = 0;
  std::string reason;
};

// Receives whole lines, possibly several at once, on the writer's thread, and answers the lines
// it could not write. It never leaves part of a line behind; the writer counts what it lost.
using Destination = std::function<std::expected<void, Unwritten>(std::string_view lines)>;

// Writes whole lines to `fd`, retrying short writes. When a write fails part-way through a line,
// a regular file is cut back to the end of the last whole line, so that the next line written
// once there is room again does not continue a torn one.
std::expected<void, Unwritten> write_lines(int fd, std::string_view lines);

enum class FdOwnership : std::uint8_t { borrowed, owned };

// Writes to a file descriptor with write_lines; closes it when the writer stops if owned.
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
  // (a full queue does not refuse it). A released writer still runs the jobs queued while it
  // writes out its last lines; false, and the job is not run, once its thread has stopped.
  bool run_in_order(std::function<void()> job) const;
  // Called on the writer's thread whenever its queue has drained after lines were dropped, with
  // the number dropped since the previous call. Set it before lines flow.
  void on_dropped(std::function<void(std::uint64_t dropped)> report) const;
  // Called on the writer's thread when its destination writes again after failing, with the
  // lines it could not write meanwhile and the first failure's text. The first failure also puts
  // one warning on standard error, since the log may be the very thing that cannot be written.
  // Set it before lines flow.
  void on_unwritten(std::function<void(const Unwritten& lost)> report) const;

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
