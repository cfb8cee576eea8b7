#pragma once

// The machinery behind a spawned task: its executor (a strand that installs the task's context
// around every handler it runs) and the shared state between the task and its join handle.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/detail/wait_queue.h"
#include "runtime/error.h"
#include "runtime/panic.h"
#include "tracing/tracing.h"

namespace vk::runtime {
class Runtime;
}

namespace vk::runtime::detail {

// The event loop the calling thread serves when it is a worker of `runtime` (or a worker's
// stand-in); null otherwise.
asio::io_context* serving_loop(const Runtime& runtime);

// Where a task lives: the event loop its posted work goes to and on which it creates timers and
// I/O objects. It starts on the worker the runtime deals it to.
struct TaskHome {
  const Runtime& runtime;
  std::atomic<asio::io_context*> loop;
};

// The executor under each task's strand. What is posted to it runs on the task's home loop. What
// is dispatched to it (the completion of an operation) on a thread that serves a loop of the same
// runtime runs there at once, through that loop, which catches what escapes; that loop becomes
// the task's home. So a task moves to the loop whose I/O it waits for, and then its completions
// and resumptions stay on that loop's thread instead of being handed to another thread each time.
class WorkerExecutor {
 public:
  explicit WorkerExecutor(std::shared_ptr<TaskHome> home) : home_(std::move(home)) {}

  template <class Function>
  void execute(Function&& function) const {
    if (!never_blocks_) {
      if (asio::io_context* loop = serving_loop(home_->runtime)) {
        home_->loop.store(loop, std::memory_order_relaxed);
        asio::execution::execute(loop->get_executor(), std::forward<Function>(function));
        return;
      }
    }
    asio::execution::execute(asio::require(home().get_executor(), asio::execution::blocking.never),
                             std::forward<Function>(function));
  }

  asio::io_context& query(asio::execution::context_t) const noexcept { return home(); }

  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocks_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                         : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  WorkerExecutor require(asio::execution::blocking_t::never_t) const { return with_never_blocks(true); }
  WorkerExecutor require(asio::execution::blocking_t::possibly_t) const { return with_never_blocks(false); }

  bool operator==(const WorkerExecutor& other) const noexcept {
    return home_ == other.home_ && never_blocks_ == other.never_blocks_;
  }

 private:
  asio::io_context& home() const { return *home_->loop.load(std::memory_order_relaxed); }
  WorkerExecutor with_never_blocks(bool never_blocks) const {
    WorkerExecutor copy(*this);
    copy.never_blocks_ = never_blocks;
    return copy;
  }

  std::shared_ptr<TaskHome> home_;
  bool never_blocks_ = false;
};

// One task's logging context (its span stack), forked from the spawner's current one.
struct TaskLocal {
  static std::shared_ptr<TaskLocal> fork() {
    return std::make_shared<TaskLocal>(TaskLocal{tracing::current_context()});
  }

  // Installs a task's context and the panic catcher for one resumption of the task.
  class Scope {
   public:
    explicit Scope(TaskLocal& local) : context_(&local.context) {}

   private:
    tracing::TaskContextScope context_;
    PanicCatcher catcher_;
  };

  tracing::TaskContext context;
};

// An executor that runs every function inside its task's Scope, on an inner executor (the
// task's strand). Asio completes each operation of a coroutine through the coroutine's executor,
// so the scope is present at every resumption, whichever thread runs it.
class TaskExecutor {
 public:
  TaskExecutor(asio::any_io_executor inner, std::shared_ptr<TaskLocal> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([local = local_, function = std::forward<Function>(function)]() mutable {
      TaskLocal::Scope scope(*local);
      std::move(function)();
    });
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  requires asio::can_require<const asio::any_io_executor&, const Property&>::value TaskExecutor
  require(const Property& property)
  const { return TaskExecutor(asio::require(inner_, property), local_); }

  template <class Property>
  requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value TaskExecutor
  prefer(const Property& property)
  const { return TaskExecutor(asio::prefer(inner_, property), local_); }

  bool operator==(const TaskExecutor& other) const noexcept { return inner_ == other.inner_ && local_ == other.local_; }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<TaskLocal> local_;
};

bool is_operation_aborted(std::exception_ptr error);
bool is_panic_unwind(std::exception_ptr error);

// What a task leaves for its join handle.
template <class T>
class TaskState : public std::enable_shared_from_this<TaskState<T>> {
 public:
  using Result = std::expected<T, Error>;

  explicit TaskState(std::optional<asio::any_io_executor> executor) : executor_(std::move(executor)) {}

  // The value of a task that returned.
  template <class... Value>
  void succeed(Value&&... value) {
    finish(Result(std::in_place, std::forward<Value>(value)...));
  }

  // The end of a task through an exception: a cancellation when one was asked for and the task
  // ended with operation_aborted, a panic otherwise. The hook sees panics that did not come
  // through panic(), which reported them when they were raised.
  void fail(std::exception_ptr error) {
    if (abort_requested() && is_operation_aborted(error)) {
      finish(std::unexpected(Error(Error::Kind::Cancelled)));
      return;
    }
    PanicInfo info = panic_info_of(error);
    if (!is_panic_unwind(error)) report_panic(info);
    finish(std::unexpected(Error::panicked(info.message.value_or(""), info.location)));
  }

  void finish(Result result) {
    Wakeups wake;
    // A finished task is never aborted, so its strand goes (after the lock): a join handle may
    // outlive the runtime, and a strand must not outlive its event loop.
    std::optional<asio::any_io_executor> strand;
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_.emplace(std::move(result));
    strand = std::exchange(executor_, std::nullopt);
    wake.add_all(joiners_);
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }

  // Asks the task to stop at its next suspension.
  void abort() {
    std::optional<asio::any_io_executor> strand;
    {
      std::lock_guard lock(mutex_);
      if (result_ || abort_requested_) return;
      abort_requested_ = true;
      strand = executor_;
    }
    // The signal belongs to the task's strand: emit it there.
    if (strand) {
      asio::post(*strand, [self = this->shared_from_this()] { self->cancel_.emit(asio::cancellation_type::terminal); });
    }
  }

  bool abort_requested() const {
    std::lock_guard lock(mutex_);
    return abort_requested_;
  }

  asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

  // Waits for the result and takes it.
  asio::awaitable<Result> join() {
    co_await park_in(mutex_, joiners_, [this](std::monostate&) { return !result_.has_value(); });
    std::lock_guard lock(mutex_);
    co_return std::move(*result_);
  }

  // Waits for the result like join(), but a cancellation of the wait does not end it: it asks the
  // task to stop, and the wait goes on until the task has ended. Then a cancelled wait ends with
  // operation_aborted.
  asio::awaitable<Result> join_to_end() {
    // Named before it is awaited with (native/README.md, coroutines).
    auto abort_task = [weak = this->weak_from_this()](const WaitQueue<>::WaiterPtr&) {
      if (auto self = weak.lock()) self->abort();
    };
    co_await park_in(
        mutex_, joiners_, [this](std::monostate&) { return !result_.has_value(); }, std::move(abort_task));
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
    std::lock_guard lock(mutex_);
    co_return std::move(*result_);
  }

  // Registers a plain callback for the result (for a blocking waiter).
  void on_finish(std::move_only_function<void()> callback) {
    auto waiter = std::make_shared<WaitQueue<>::Waiter>();
    waiter->complete = [callback = std::move(callback)](std::error_code, std::monostate) mutable { callback(); };
    {
      std::lock_guard lock(mutex_);
      if (!result_) {
        joiners_.push(std::move(waiter));
        return;
      }
    }
    WaitQueue<>::resume(waiter);
  }

  Result take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Result> result_;
  WaitQueue<> joiners_;
  bool abort_requested_ = false;
  std::optional<asio::any_io_executor> executor_;
  asio::cancellation_signal cancel_;
};

}  // namespace vk::runtime::detail
