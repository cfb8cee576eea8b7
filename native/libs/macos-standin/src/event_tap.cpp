/*
 * Simulates keyboard event taps: a posted event passes through the enabled taps in the order they
 * were created, each callback running on the thread of the run loop its tap was added to. A tap
 * gets events only after create_run_loop_source() and add_source() have tied it to a loop and
 * while that loop runs. The registry and the tap's link to its loop are weak, so their owners
 * decide how long both live. The registry's lock is taken before a tap's lock where both are held.
 */
#include "macos-standin/event_tap.h"

#include <future>

namespace vk::macos_standin {

void EventTap::enable(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool EventTap::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::shared_ptr<EventTap> create_event_tap(std::uint64_t event_mask, TapCallback callback) {
  auto& events = simulated_events();
  std::lock_guard lock(events.mutex_);
  if (events.fail_tap_) return nullptr;
  auto tap = std::make_shared<EventTap>(event_mask, std::move(callback));
  events.taps_.push_back(tap);
  return tap;
}

std::shared_ptr<RunLoopSource> create_run_loop_source(const std::shared_ptr<EventTap>& tap) {
  auto& events = simulated_events();
  std::lock_guard lock(events.mutex_);
  if (events.fail_source_ || !tap) return nullptr;
  return std::make_shared<RunLoopSource>(RunLoopSource{tap});
}

void add_source(const std::shared_ptr<RunLoop>& loop, const std::shared_ptr<RunLoopSource>& source) {
  std::lock_guard lock(source->tap->mutex_);
  // Source and tap must not be null here. Adding the source to another loop replaces the earlier
  // one.
  source->tap->loop_ = loop;
}

namespace {

// Runs the tap's callback with `event` on the tap's thread and returns the event as the callback
// left it, once it has returned.
KeyEvent deliver(const std::shared_ptr<EventTap>& tap, TapCallback& callback, const std::shared_ptr<RunLoop>& loop,
                 KeyEvent event) {
  auto seen = std::make_shared<std::promise<KeyEvent>>();
  auto result = seen->get_future();
  // The work holds the tap itself, which keeps the referenced callback alive even if the wait
  // below gives up first. The promise is shared for the same reason.
  loop->perform([tap, &callback, seen, event]() mutable {
    callback(event);
    seen->set_value(event);
  });
  if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
  // After ten seconds without an answer the event goes on as it was before this tap.
  return event;
}

}  // namespace

std::vector<std::shared_ptr<EventTap>> SimulatedEvents::live_taps() {
  std::lock_guard lock(mutex_);
  std::erase_if(taps_, [](const auto& tap) { return tap.expired(); });
  std::vector<std::shared_ptr<EventTap>> taps;
  for (const auto& weak : taps_) {
    // The strong references keep each tap alive through its delivery, and the registry's lock is
    // free again by then, so a callback may create taps.
    if (auto tap = weak.lock()) taps.push_back(std::move(tap));
  }
  return taps;
}

KeyEvent SimulatedEvents::post(KeyEvent event) {
  for (const auto& tap : live_taps()) {
    std::shared_ptr<RunLoop> loop;
    {
      std::lock_guard lock(tap->mutex_);
      // Bit n of the mask stands for event type n: type 10 needs bit 0x400. The type tested is the
      // one the earlier taps left.
      if (!tap->enabled_ || !(tap->mask_ & (std::uint64_t{1} << event.type))) continue;
      loop = tap->loop_.lock();
    }
    if (!loop || !loop->is_running()) continue;
    // The event goes on to the next tap only once this one's callback has returned.
    event = deliver(tap, tap->callback_, loop, event);
  }
  return event;
}

std::size_t SimulatedEvents::disable_taps(int reason) {
  std::size_t disabled = 0;
  for (const auto& tap : live_taps()) {
    std::shared_ptr<RunLoop> loop;
    {
      std::lock_guard lock(tap->mutex_);
      loop = tap->loop_.lock();
      if (!tap->enabled_ || !loop || !loop->is_running()) continue;
      // Cleared before the callback hears the reason, so a callback that calls enable(true) in
      // answer leaves its tap enabled. The mask is not consulted for this notice.
      tap->enabled_ = false;
    }
    ++disabled;
    (void)deliver(tap, tap->callback_, loop, KeyEvent{reason, 0, 0});
  }
  return disabled;
}

void SimulatedEvents::fail_tap_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_tap_ = fail;
}

void SimulatedEvents::fail_source_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_source_ = fail;
}

std::size_t SimulatedEvents::active_taps() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& weak : taps_) {
    const auto tap = weak.lock();
    if (!tap) continue;
    std::lock_guard tap_lock(tap->mutex_);
    const auto loop = tap->loop_.lock();
    if (tap->enabled_ && loop && loop->is_running()) ++count;
  }
  return count;
}

void SimulatedEvents::reset() {
  std::lock_guard lock(mutex_);
  // Taps that their owners still hold live on, but post() no longer reaches them.
  taps_.clear();
  fail_tap_ = false;
  fail_source_ = false;
}

SimulatedEvents& simulated_events() {
  static SimulatedEvents instance;
  return instance;
}

}  // namespace vk::macos_standin
