#pragma once

// The asynchronous runtime: worker threads, each running its own Asio event loop, that run
// coroutine tasks, each with panic isolation and its own task context, plus a pool for blocking
// work. New tasks are dealt to the workers in turn; a task then moves to the loop whose I/O
// completes it, so that its completions and resumptions run on one thread instead of being
// handed from thread to thread.
//
//   vk::runtime::Runtime runtime;                       // one worker per processor core
//   auto handle = runtime.spawn(do_work());             // asio::awaitable<int> do_work();
//   std::expected<int, Error> r = co_await handle.join();
//   int v = runtime.block_on(do_work());                // from a thread outside the runtime
//
// Inside a task, vk::runtime::spawn / spawn_blocking reach the runtime the thread belongs to.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/detail/task.h"
#include "runtime/error.h"
#include "runtime/panic.h"

namespace vk::runtime {

namespace detail {
class BlockingPool;

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->succeed();
  } else {
    state->succeed(co_await std::move(task));
  }
}
}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end: its value, Error::Kind::Panicked (detail: the panic's message,
  // location: where panic() was called) or Error::Kind::Cancelled. Call it once. A join that is
  // cancelled ends at once and leaves the task running: a task that uses what its joiner holds
  // runs through run_in_task instead.
  asio::awaitable<std::expected<T, Error>> join() { return state_->join(); }

  // Asks the task to stop: its current or next wait ends with operation_aborted, and unless it
  // finishes first, join() reports Cancelled. A blocking job that has not started never starts.
  void abort() { state_->abort(); }

  bool is_finished() const { return state_->finished(); }

 private:
  friend class Runtime;
  template <class>
  friend class TaskSet;
  template <class U>
  friend asio::awaitable<std::expected<U, Error>> run_in_task(asio::awaitable<U> task);
  std::shared_ptr<detail::TaskState<T>> state_;
};

class Runtime {
 public:
  // `worker_threads` 0 means one per processor core.
  explicit Runtime(std::size_t worker_threads = 0);
  // Shuts down: see shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the calling thread: the one whose worker or blocking thread it is, or the one
  // it entered with enter(). A fatal error when there is none.
  static Runtime& current();
  static Runtime* try_current();

  // Makes this the current runtime of the calling thread until the guard goes.
  class EnterGuard {
   public:
    explicit EnterGuard(Runtime& runtime);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    Runtime* previous_;
  };
  EnterGuard enter() { return EnterGuard(*this); }

  // An executor for I/O objects and timers: on a worker thread (so inside a task) that worker's
  // event loop, whose thread then completes their operations where the task runs; elsewhere the
  // next worker's in turn. Work posted to it directly runs without a task context or panic
  // isolation; spawn tasks for that.
  asio::any_io_executor executor();

  // Starts `task` as a new task on the next worker in turn: it runs on its own strand, with a task
  // context forked from the caller's, and a fatal error inside it ends only this task.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return JoinHandle<T>(start(std::move(task)));
  }

  // spawn() without a handle.
  template <class T>
  void spawn_detached(asio::awaitable<T> task) {
    start(std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its value.
  // A panic of the task continues in the caller (see resume_panic). Called on one of this
  // runtime's workers it hands that worker's event loop to a stand-in thread meanwhile.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return block_on(spawn(std::move(task)));
  }

  // Blocks the calling thread until the task of `handle`, spawned earlier, ends; as above.
  template <class T>
  T block_on(JoinHandle<T> handle) {
    auto& state = handle.state_;
    block_in_place([&] {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      state->on_finish([&] {
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_one();
      });
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
    });
    auto result = state->take();
    if (!result) detail::resume_panic(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // Runs blocking `function` on the blocking pool (threads are added as needed, up to a limit,
  // and leave after a while idle). It keeps its spawner's task context; a fatal error in it ends
  // only this job.
  template <class Function>
  auto spawn_blocking(Function function) -> JoinHandle<std::invoke_result_t<Function&>> {
    using R = std::invoke_result_t<Function&>;
    auto state = std::make_shared<detail::TaskState<R>>(std::nullopt);
    submit_blocking([state, local = detail::TaskLocal::fork(), function = std::move(function)]() mutable {
      if (state->abort_requested()) {
        state->finish(std::unexpected(Error(Error::Kind::Cancelled)));
        return;
      }
      detail::TaskLocal::Scope scope(*local);
      try {
        if constexpr (std::is_void_v<R>) {
          function();
          state->succeed();
        } else {
          state->succeed(function());
        }
      } catch (...) {
        state->fail(std::current_exception());
      }
    });
    return JoinHandle<R>(state);
  }

  // Runs `function` on the calling thread. When that is one of this runtime's workers, a stand-in
  // thread serves that worker's event loop until `function` returns, so blocking here starves no
  // task.
  void block_in_place(const std::function<void()>& function);

  // Stops the workers and the blocking pool and waits for their threads. Tasks still waiting
  // are destroyed with the runtime, whatever they wait for (I/O, a timer, a lock, a channel or
  // another task); blocking jobs already running finish first.
  void shutdown();

  std::size_t worker_count() const { return workers_.size(); }

 private:
  template <class T>
  std::shared_ptr<detail::TaskState<T>> start(asio::awaitable<T> task) {
    auto executor = task_executor();
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    track([weak = std::weak_ptr(state)](bool end) {
      auto live = weak.lock();
      if (!live || live->finished()) return false;
      if (end) live->abort();
      return true;
    });
    asio::co_spawn(executor, detail::run_task(state, std::move(task)),
                   asio::bind_cancellation_slot(state->cancellation_slot(), [state](std::exception_ptr error) {
                     if (error) state->fail(error);
                   }));
    return state;
  }

  // One worker thread and the event loop it runs.
  struct Worker;

  // The tasks spawned, so that those still waiting when the runtime stops can be ended: a task
  // parked on a lock, a channel or another task is reachable only from what it waits on, often a
  // cycle back to its own frame, and would never be destroyed otherwise. Each entry says whether
  // its task is still unfinished and, when asked to end it, aborts it.
  void track(std::function<bool(bool end)> unfinished);
  void end_waiting_tasks();

  // A new strand on the next worker's loop, with the calling thread's forked task context.
  asio::any_io_executor task_executor();
  asio::io_context& next_loop();
  void submit_blocking(std::move_only_function<void()> job);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_worker_{0};
  std::mutex tracked_mutex_;
  std::vector<std::function<bool(bool end)>> tracked_;
  std::size_t prune_at_ = 64;
  std::unique_ptr<detail::BlockingPool> blocking_;
};

// A set of tasks whose results are collected as they finish. Dropping the set aborts the tasks
// still running.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime = Runtime::current()) : runtime_(runtime), shared_(std::make_shared<Shared>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<T> task) {
    auto handle = runtime_.spawn(std::move(task));
    auto state = handle.state_;
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->unjoined;
      std::erase_if(tasks_, [](const auto& task) { return task->finished(); });
      tasks_.push_back(state);
    }
    // Weak: the callback is stored in the task's own state.
    state->on_finish([shared = shared_, weak = std::weak_ptr(state)] {
      auto state = weak.lock();
      detail::Wakeups wake;
      std::lock_guard lock(shared->mutex);
      shared->finished.push_back(state->take());
      wake.add_all(shared->waiting);
    });
  }

  // Tasks spawned and not yet returned by join_next().
  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->unjoined;
  }
  bool empty() const { return size() == 0; }

  // The result of the next task to finish, in the order they finish; empty when none is left.
  asio::awaitable<std::optional<std::expected<T, Error>>> join_next() {
    co_await detail::park_in(shared_->mutex, shared_->waiting,
                             [this](std::monostate&) { return shared_->finished.empty() && shared_->unjoined > 0; });
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished.empty()) co_return std::nullopt;
    auto result = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    --shared_->unjoined;
    co_return result;
  }

  // Waits for every task; results in the order they finish.
  asio::awaitable<std::vector<std::expected<T, Error>>> join_all() {
    std::vector<std::expected<T, Error>> results;
    while (auto result = co_await join_next()) results.push_back(std::move(*result));
    co_return results;
  }

  void abort_all() {
    std::lock_guard lock(shared_->mutex);
    for (auto& task : tasks_) task->abort();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::expected<T, Error>> finished;
    std::size_t unjoined = 0;
    detail::WaitQueue<> waiting;
  };

  Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<detail::TaskState<T>>> tasks_;  // guarded by shared_->mutex
};

// spawn(), spawn_detached() and spawn_blocking() on Runtime::current().
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  return Runtime::current().spawn(std::move(task));
}

template <class T>
void spawn_detached(asio::awaitable<T> task) {
  Runtime::current().spawn_detached(std::move(task));
}

template <class Function>
auto spawn_blocking(Function function) {
  return Runtime::current().spawn_blocking(std::move(function));
}

// Runs `task` as a task of its own on the current runtime, so that a fatal error inside it ends
// only that task, and waits for its end: its value or Error::Kind::Panicked. The task never
// outlives the call, so it may use what the caller holds (a lock, a value in the caller's frame)
// for as long as it runs: when the caller is cancelled, the task is aborted and waited for, and
// only then does the call end with operation_aborted. The end of the runtime, which alone can
// abort the task otherwise, ends the call the same way. A task that goes on after its abort keeps
// its caller waiting as long.
template <class T>
asio::awaitable<std::expected<T, Error>> run_in_task(asio::awaitable<T> task) {
  auto handle = spawn(std::move(task));
  auto ended = co_await handle.state_->join_to_end();
  if (!ended && ended.error() == Error::Kind::Cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return ended;
}

// block_in_place() on the current runtime, or a plain call outside any runtime.
void block_in_place(const std::function<void()>& function);

// Makes the process ignore SIGPIPE, so that writing to a socket or pipe whose peer has gone
// returns EPIPE instead of ending the process.
void ignore_broken_pipe();

// Keeps what the process frees from staying resident: at most four malloc arenas for all threads
// (glibc gives up to eight per core, each keeping its own freed memory). glibc's own threshold for
// giving a large block a mapping of its own is left to adapt: held low, every large short-lived
// buffer (a decoded page file, a decoder's window) would be mapped, faulted in page by page and
// unmapped again, several times slower than reusing arena memory.
void compact_allocator();

}  // namespace vk::runtime
