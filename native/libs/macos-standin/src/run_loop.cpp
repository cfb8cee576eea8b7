/*
 * Runs queued work in order on the thread that calls run, until some thread calls stop.
 */
#include "macos-standin/run_loop.h"

namespace vk::macos_standin {

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local auto loop = std::make_shared<RunLoop>();
  return loop;
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  running_ = true;
  stop_ = false;
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !work_.empty(); });
    // Tested before the queue, so work still queued at a stop waits for the next run.
    if (stop_) break;
    auto work = std::move(work_.front());
    work_.pop_front();
    // Work runs unlocked, so it may itself call perform or stop.
    lock.unlock();
    work();
    lock.lock();
  }
  running_ = false;
  stop_ = false;
  changed_.notify_all();
}

void RunLoop::stop() {
  std::lock_guard lock(mutex_);
  // A stop while the loop is not running is dropped, not remembered for the next run.
  if (!running_) return;
  stop_ = true;
  changed_.notify_all();
}

bool RunLoop::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RunLoop::perform(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  work_.push_back(std::move(work));
  changed_.notify_all();
}

}  // namespace vk::macos_standin
