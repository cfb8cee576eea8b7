#pragma once

// CoreFoundation run loops: one per thread, run until stopped from any thread, with work handed
// to the loop's thread while it runs (as the sources attached to it deliver their events).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vk::macos_standin {

class RunLoop {
 public:
  // The calling thread's run loop, made on first use.
  static std::shared_ptr<RunLoop> current();

  // Runs the work handed to this loop until stop(). Call it on the loop's own thread.
  void run();
  // Makes a running run() return; a loop that does not run is left as it is.
  void stop();
  bool is_running() const;
  // Runs `work` on the loop's thread during run(); work handed to a loop that never runs again
  // is dropped with the loop.
  void perform(std::function<void()> work);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  bool running_ = false;
  bool stop_ = false;
};

}  // namespace vk::macos_standin
