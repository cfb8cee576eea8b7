/*
 * Carries Capture, Release and Abort messages to every subscribed receiver over one process-wide
 * broadcast channel, and keeps an operation id and a clock beside it. A Capture also holds a
 * shared CaptureReply, whose one-shot sender takes the answer back to the holder of the receiver
 * made with it.
 */
#include "lockdown-shared/display_configuration_channel.h"

#include <atomic>

namespace vk::lockdown_shared::display_configuration_channel {
namespace {

std::atomic<std::int64_t> g_operation_id{0};

}  // namespace

// Several holders of the message can share this reply, so the sender is moved out under the lock:
// the first call sends, and later ones find sender_ empty and return false.
bool CaptureReply::answer(CaptureOutcome outcome) {
  std::lock_guard lock(mutex_);
  if (!sender_) return false;
  auto sender = std::move(*sender_);
  sender_.reset();
  return sender.send(std::move(outcome));
}

std::pair<Message, runtime::OneshotReceiver<CaptureOutcome>> Message::capture() {
  auto [sender, receiver] = runtime::oneshot<CaptureOutcome>();
  return {Message{Kind::Capture, {}, std::make_shared<CaptureReply>(std::move(sender))}, std::move(receiver)};
}

void write_debug(tracing::DebugWriter& w, const Message& message) {
  switch (message.kind) {
    case Message::Kind::Capture: w.raw("Capture"); break;
    case Message::Kind::Release: w.raw("Release"); break;
    case Message::Kind::Abort: w.debug_tuple("Abort").field(message.reason).finish(); break;
  }
}

runtime::BroadcastSender<Message>& get_sender() {
  // No receiver is kept here: sends fail until the watcher subscribes.
  static auto sender = runtime::broadcast<Message>(kCapacity);
  return sender;
}

runtime::BroadcastReceiver<Message> get_receiver() { return get_sender().subscribe(); }

void set_operation_id(std::int64_t id) { g_operation_id.store(id, std::memory_order_relaxed); }

std::int64_t operation_id() { return g_operation_id.load(std::memory_order_relaxed); }

namespace {
std::atomic<runtime::Clock*> g_capture_clock{&runtime::default_clock()};
}  // namespace

runtime::Clock& capture_clock() { return *g_capture_clock.load(); }

// Keeps only the address, so the clock must outlive every later use through capture_clock.
void set_capture_clock(runtime::Clock& clock) { g_capture_clock.store(&clock); }

}  // namespace vk::lockdown_shared::display_configuration_channel
