#pragma once

// Watches the distributed notification "com.apple.screenIsLocked" on a thread of its own that
// runs a run loop, and sends one message per screen lock on the caller's channel. The observer
// is removed when the monitor stops, so a lock after the operation reaches nobody.

#include <expected>
#include <memory>
#include <string>

#include "runtime/channel.h"

namespace vk::lockdown_macos {

// One screen lock.
struct ScreenLocked {};
using ScreenLockSender = runtime::Sender<ScreenLocked>;

class ScreenLockMonitor {
 public:
  ScreenLockMonitor() = default;
  ScreenLockMonitor(const ScreenLockMonitor&) = delete;
  ScreenLockMonitor& operator=(const ScreenLockMonitor&) = delete;
  ~ScreenLockMonitor() { stop(); }

  // Starts watching and returns once the observer is registered; an earlier watch of this
  // monitor is stopped first.
  // Call it on a runtime worker: each lock is sent by a task of that runtime, waiting for room.
  // Fails with "failed to spawn thread" and the system's text when no thread can be started.
  std::expected<void, std::string> start(ScreenLockSender lock_sender);
  // Stops the running watch, if any, and returns at once: the observer is gone when it returns,
  // and the run loop ends even when it has not started running yet.
  void stop();

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace vk::lockdown_macos
