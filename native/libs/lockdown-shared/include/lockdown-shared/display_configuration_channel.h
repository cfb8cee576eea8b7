#pragma once

// The process-wide channel between the display-configuration measure and the bridge's display
// watcher, which runs display capture and release on the main thread. A broadcast of capacity 6:
// each receiver sees the messages sent after it subscribed, and one that fell further behind is
// told how many it missed (runtime::Error::Kind::Lagged).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/channel.h"
#include "runtime/time.h"
#include "tracing/debug.h"

namespace vk::lockdown_shared::display_configuration_channel {

inline constexpr std::size_t kCapacity = 6;

// The watcher's answer to Capture: the displays were captured, or why not.
using CaptureOutcome = std::expected<void, std::string>;

// The reply path of one Capture. Every receiver gets the same reply; the first answer counts.
class CaptureReply {
 public:
  explicit CaptureReply(runtime::OneshotSender<CaptureOutcome> sender) : sender_(std::move(sender)) {}
  // Answers the request; false when it was already answered or nobody waits any more.
  bool answer(CaptureOutcome outcome);

 private:
  std::mutex mutex_;
  std::optional<runtime::OneshotSender<CaptureOutcome>> sender_;
};

struct Message {
  enum class Kind { Capture, Release, Abort };
  Kind kind = Kind::Release;
  std::string reason;                   // Abort only
  std::shared_ptr<CaptureReply> reply;  // Capture only

  // A Capture and the receiving end of its reply.
  static std::pair<Message, runtime::OneshotReceiver<CaptureOutcome>> capture();
  static Message release() { return {Kind::Release, {}, {}}; }
  static Message abort(std::string reason) { return {Kind::Abort, std::move(reason), {}}; }
};

// "Capture", "Release", or "Abort" with the reason in debug form in parentheses.
void write_debug(tracing::DebugWriter& w, const Message& message);

// The sending end, made on first use. Until a receiver subscribes every send fails (Closed).
runtime::BroadcastSender<Message>& get_sender();
// A new receiver of the messages sent from now on.
runtime::BroadcastReceiver<Message> get_receiver();

// How long the display measure waits for the watcher's answer to Capture, on the capture clock:
// the real one unless a test sets another (it must outlive every wait begun on it).
inline constexpr std::chrono::seconds kCaptureAnswerLimit{30};
runtime::Clock& capture_clock();
void set_capture_clock(runtime::Clock& clock);

// The operation that asked for the capture, which an Abort fails; 0 until one is set.
void set_operation_id(std::int64_t id);
std::int64_t operation_id();

}  // namespace vk::lockdown_shared::display_configuration_channel
