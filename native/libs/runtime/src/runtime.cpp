#include "runtime/runtime.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>

namespace vk::runtime {
namespace {

thread_local Runtime* current_runtime = nullptr;
// The runtime and the worker's event loop that the calling thread serves (as the worker or as
// its stand-in).
thread_local const Runtime* serving_runtime = nullptr;
thread_local asio::io_context* served_loop = nullptr;

// Runs `loop`'s handlers on the calling thread. `serve_once` returns whether to go on. A fatal
// error that escapes a handler (work posted without a task around it) is reported and the
// thread serves on.
template <class ServeOnce>
void serve(Runtime& runtime, asio::io_context& loop, ServeOnce serve_once) {
  current_runtime = &runtime;
  serving_runtime = &runtime;
  served_loop = &loop;
  for (;;) {
    try {
      if (!serve_once()) return;
    } catch (const detail::PanicUnwind&) {
    } catch (...) {
      detail::report_panic(detail::panic_info_of(std::current_exception()));
    }
  }
}

}  // namespace

namespace detail {

asio::io_context* serving_loop(const Runtime& runtime) { return serving_runtime == &runtime ? served_loop : nullptr; }

// Threads for blocking jobs: one is started whenever a job finds no idle thread (up to a
// limit; beyond it jobs queue), and a thread leaves after a while without work.
class BlockingPool {
 public:
  BlockingPool(Runtime& runtime, std::size_t max_threads, std::chrono::seconds keep_alive)
      : runtime_(runtime), max_threads_(max_threads), keep_alive_(keep_alive) {}

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      work_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([this] { serve(); }).detach();
    }
  }

  // Drops queued jobs and waits for the threads, which finish the jobs they are running.
  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    work_.notify_all();
    gone_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  void serve() {
    current_runtime = &runtime_;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopping_) {
        ++idle_;
        bool woken = work_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
      }
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --threads_;
    gone_.notify_all();
  }

  Runtime& runtime_;
  const std::size_t max_threads_;
  const std::chrono::seconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace detail

struct Runtime::Worker {
  // An event loop whose pending handlers can be destroyed ahead of its destruction.
  struct Loop : asio::io_context {
    using asio::io_context::shutdown;
  };

  Loop loop;
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread;
};

Runtime::Runtime(std::size_t worker_threads)
    : blocking_(std::make_unique<detail::BlockingPool>(*this, 512, std::chrono::seconds(10))) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    worker->thread = std::thread([this, &loop = worker->loop] {
      serve(*this, loop, [&loop] {
        loop.run();
        return false;
      });
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // A task's frame can hold I/O objects of another worker's loop: destroy every loop's pending
  // handlers (and so the tasks) while all loops still exist.
  for (auto& worker : workers_) worker->loop.shutdown();
}

void Runtime::shutdown() {
  for (auto& worker : workers_) {
    worker->work.reset();
    worker->loop.stop();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  blocking_->shutdown();
  end_waiting_tasks();
}

void Runtime::track(std::function<bool(bool end)> unfinished) {
  std::lock_guard lock(tracked_mutex_);
  if (tracked_.size() >= prune_at_) {
    // Finished tasks (and those whose state is gone) need no ending; running ones go on.
    std::erase_if(tracked_, [](const auto& entry) { return !entry(false); });
    prune_at_ = std::max<std::size_t>(64, 2 * tracked_.size());
  }
  tracked_.push_back(std::move(unfinished));
}

void Runtime::end_waiting_tasks() {
  // No thread serves the loops any more, so this one does: every task still waiting is aborted
  // and run until it has unwound, releasing what it holds. Rounds repeat for tasks that the
  // ending ones start or wake, until a round runs nothing; a bounded number, against a task that
  // never ends.
  EnterGuard entered(*this);
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::function<bool(bool end)>> tracked;
    {
      std::lock_guard lock(tracked_mutex_);
      tracked = tracked_;
    }
    for (const auto& unfinished : tracked) unfinished(true);
    std::size_t ran = 0;
    for (auto& worker : workers_) {
      worker->loop.restart();
      for (;;) {
        try {
          ran += worker->loop.poll();
          break;
        } catch (const detail::PanicUnwind&) {
        } catch (...) {
          detail::report_panic(detail::panic_info_of(std::current_exception()));
        }
      }
    }
    // Nothing ran: nothing is left to wake, as no thread adds work any more.
    if (ran == 0) break;
  }
  std::lock_guard lock(tracked_mutex_);
  tracked_.clear();
}

Runtime* Runtime::try_current() { return current_runtime; }

Runtime& Runtime::current() {
  if (!current_runtime) panic("no asynchronous runtime on this thread");
  return *current_runtime;
}

Runtime::EnterGuard::EnterGuard(Runtime& runtime) : previous_(current_runtime) { current_runtime = &runtime; }

Runtime::EnterGuard::~EnterGuard() { current_runtime = previous_; }

asio::io_context& Runtime::next_loop() {
  return workers_[next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->loop;
}

asio::any_io_executor Runtime::executor() {
  asio::io_context* loop = detail::serving_loop(*this);
  return loop ? loop->get_executor() : next_loop().get_executor();
}

asio::any_io_executor Runtime::task_executor() {
  auto home = std::make_shared<detail::TaskHome>(*this, &next_loop());
  return detail::TaskExecutor(asio::make_strand(detail::WorkerExecutor(std::move(home))), detail::TaskLocal::fork());
}

void Runtime::submit_blocking(std::move_only_function<void()> job) { blocking_->submit(std::move(job)); }

void Runtime::block_in_place(const std::function<void()>& function) {
  asio::io_context* served = detail::serving_loop(*this);
  if (!served) {
    function();
    return;
  }
  asio::io_context& loop = *served;
  std::atomic<bool> done{false};
  // The stand-in checks `done` between handlers and at least every 10 ms when idle, so that it
  // leaves soon after `function` returns.
  std::thread stand_in([this, &loop, &done] {
    serve(*this, loop, [&loop, &done] {
      loop.run_one_for(std::chrono::milliseconds(10));
      return !done.load() && !loop.stopped();
    });
  });
  struct Release {
    std::atomic<bool>& done;
    asio::io_context& io;
    std::thread& thread;
    ~Release() {
      done = true;
      asio::post(io, [] {});
      thread.join();
    }
  } release{done, loop, stand_in};
  function();
}

void block_in_place(const std::function<void()>& function) {
  if (Runtime* runtime = Runtime::try_current()) {
    runtime->block_in_place(function);
  } else {
    function();
  }
}

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// Other C libraries' allocators are left as they are.
void compact_allocator() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace vk::runtime
