#pragma once

// CoreGraphics keyboard event taps. A tap is created with a mask of event types and a callback,
// attached to a run loop through its run-loop source, and enabled; the test driver then posts key
// events, which every enabled tap whose loop runs sees on that loop's thread, in creation order.
// A callback swallows an event by setting its type to the null event.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "macos-standin/run_loop.h"

namespace vk::macos_standin {

inline constexpr int kCGEventNull = 0;
inline constexpr int kCGEventKeyDown = 10;
inline constexpr int kCGEventKeyUp = 11;
inline constexpr int kCGEventFlagsChanged = 12;
// The types of the event a tap's callback gets, whatever its mask, when the system has disabled
// the tap: its callback took too long, or the user's input turned it off.
inline constexpr int kCGEventTapDisabledByTimeout = static_cast<int>(0xFFFFFFFEu);
inline constexpr int kCGEventTapDisabledByUserInput = static_cast<int>(0xFFFFFFFFu);

// A keyboard event: its type, its key code (kCGKeyboardEventKeycode) and its modifier flags.
struct KeyEvent {
  int type = kCGEventKeyDown;
  std::int64_t keycode = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

using TapCallback = std::function<void(KeyEvent&)>;

class EventTap {
 public:
  EventTap(std::uint64_t mask, TapCallback callback) : mask_(mask), callback_(std::move(callback)) {}
  void enable(bool enabled);
  bool enabled() const;

 private:
  friend class SimulatedEvents;
  friend void add_source(const std::shared_ptr<RunLoop>& loop, const std::shared_ptr<struct RunLoopSource>& source);
  mutable std::mutex mutex_;
  std::uint64_t mask_;
  TapCallback callback_;
  bool enabled_ = false;
  std::weak_ptr<RunLoop> loop_;
};

// The run-loop source of a tap's port.
struct RunLoopSource {
  std::shared_ptr<EventTap> tap;
};

// A tap at the HID level, at the head, able to change events; nothing when creation fails.
std::shared_ptr<EventTap> create_event_tap(std::uint64_t event_mask, TapCallback callback);
std::shared_ptr<RunLoopSource> create_run_loop_source(const std::shared_ptr<EventTap>& tap);
// Attaches the tap to `loop` (the thread's RunLoop::current()); it sees events while that loop runs.
void add_source(const std::shared_ptr<RunLoop>& loop, const std::shared_ptr<RunLoopSource>& source);

// The keyboard and the tap registry, with the test driver.
class SimulatedEvents {
 public:
  // Driver: a key event as the applications would receive it after every tap has seen it.
  KeyEvent post(KeyEvent event);
  // Driver: the system disables every enabled tap whose loop runs and tells its callback with an
  // event of type `reason` (kCGEventTapDisabledByTimeout or ...ByUserInput) on the tap's thread.
  // Returns once the callbacks have run; how many taps it disabled.
  std::size_t disable_taps(int reason);
  // Driver: the next tap or source creation fails.
  void fail_tap_creation(bool fail);
  void fail_source_creation(bool fail);
  // Driver: how many taps exist and are enabled on a running loop.
  std::size_t active_taps() const;
  void reset();

 private:
  // The taps that exist, oldest first.
  std::vector<std::shared_ptr<EventTap>> live_taps();

  friend std::shared_ptr<EventTap> create_event_tap(std::uint64_t, TapCallback);
  friend std::shared_ptr<RunLoopSource> create_run_loop_source(const std::shared_ptr<EventTap>&);
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<EventTap>> taps_;
  bool fail_tap_ = false;
  bool fail_source_ = false;
};

SimulatedEvents& simulated_events();

}  // namespace vk::macos_standin
