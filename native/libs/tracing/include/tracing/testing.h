#pragma once
// Capturing events in tests.
//
//   vk::tracing::testing::ScopedCapture capture;            // or capture(LevelFilter::info)
//   code_under_test();
//   auto events = capture.events();
//   EXPECT_EQ(events.at(0).message, "connected");
//   EXPECT_EQ(events.at(0).field("attempt"), "2");
//
// The subscriber is process-wide and installed once, so captures do not install layers of their
// own: a ScopedCapture registers with the permanent router layer, installing the test subscriber
// (the router alone) when no subscriber is installed yet. A test that installs its own subscriber
// adds router_layer() to it to keep captures working.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tracing/flush_clock.h"
#include "tracing/tracing.h"

namespace vk::tracing::testing {

struct CapturedField {
  std::string name;
  FieldKind kind;
  std::string value;  // rendered as by render()
  friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

struct CapturedSpan {
  Level level;
  std::string target;
  std::string name;
  std::vector<CapturedField> fields;  // as recorded when the event was raised
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  std::vector<CapturedSpan> spans;  // outermost first
  std::string file;
  std::uint32_t line;

  // The rendered value of the last field of that name.
  std::optional<std::string> field(std::string_view name) const;
  // The enclosing spans' names, outermost first.
  std::vector<std::string> span_names() const;
};

// A layer that records every event it receives.
class CaptureLayer : public Layer {
 public:
  void on_event(const Event& event) override;
  std::vector<CapturedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The permanent test layer that forwards events to the live captures.
std::shared_ptr<Layer> router_layer();

// Records, while it lives, the events of every thread at or above `filter`.
class ScopedCapture {
 public:
  explicit ScopedCapture(LevelFilter filter = LevelFilter::trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const { return layer_->events(); }
  void clear() { layer_->clear(); }
  LevelFilter filter() const { return filter_; }

 private:
  LevelFilter filter_;
  std::shared_ptr<CaptureLayer> layer_;
};

// A clock for rate limits that moves only when the test says: advance() makes the wake-ups that
// fall due, in deadline order, on the caller's thread.
class ManualFlushClock final : public FlushClock {
 public:
  time_point now() const override;
  void call_at(time_point deadline, std::function<void()> due) override;
  void advance(duration by);

 private:
  mutable std::mutex mutex_;
  time_point now_{};
  PendingWakeUps pending_;
};

// Removes the process-wide subscriber so that a test can install another. Layers of the removed
// subscriber stay alive (threads may still be dispatching to them) until the process ends.
void reset_global();

}  // namespace vk::tracing::testing
