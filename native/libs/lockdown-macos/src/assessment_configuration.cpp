/*
 * Turns the callbacks of an assessment session into messages tagged with the current operation id
 * and queues them on the caller's channel. The operation id and the sending end are process-wide,
 * each behind its own mutex, because the delegate holds no reference to the object that created
 * it. A callback first reads the id, then copies the sender, then spawns a task on the registered
 * runtime; without either one the event is dropped. The id must therefore be set before begin(),
 * and it is cleared once an end or an interruption has been handed over.
 */
#include "lockdown-macos/assessment_configuration.h"

#include <fmt/format.h>

#include <mutex>

#include "tracing/tracing.h"

namespace vk::lockdown_macos {
namespace {

constexpr std::string_view kTarget = "lockdown_macos::assessment_configuration";

using Message = AssessmentConfigurationMessage;

// Never held together with g_sender_mutex: each function releases one before it takes the other,
// so no lock order has to be kept.
std::mutex g_operation_mutex;
std::optional<std::int64_t> g_operation_id;

// The sending end the delegate uses, with the runtime its send tasks run on.
struct NotificationSender {
  AssessmentSender sender;
  // Borrowed, so the runtime has to stay alive for as long as callbacks can arrive.
  runtime::Runtime* runtime;
  std::uint64_t generation;
};
std::mutex g_sender_mutex;
std::optional<NotificationSender> g_sender;
std::uint64_t g_generation = 0;

std::optional<std::int64_t> current_operation() {
  std::lock_guard lock(g_operation_mutex);
  return g_operation_id;
}

// Hands `make(id)` to the runtime for the current operation; false when nothing was sent
// (no current operation, or no channel).
template <class Make>
bool send_for_current_operation(Make make) {
  const auto id = current_operation();
  if (!id) return false;
  std::optional<NotificationSender> target;
  {
    std::lock_guard lock(g_sender_mutex);
    // A copy leaves the registration in place for later events and lets the task be spawned
    // without holding the lock.
    target = g_sender;
  }
  if (!target) return false;
  // Sender and message are parameters rather than captures: the coroutine frame keeps its own
  // parameters, while the closure is destroyed at the end of this statement, before a suspended
  // send resumes.
  target->runtime->spawn_detached([](AssessmentSender sender, Message message) -> asio::awaitable<void> {
    if (const auto sent = co_await sender.send(std::move(message)); !sent) {
      VK_ERROR(kTarget, "notifier failed", tracing::debug_field("err", sent.error().to_string()));
    }
  }(std::move(target->sender), make(*id)));
  // True means handed to the runtime, not delivered; a send that fails later is only logged.
  return true;
}

class Delegate final : public macos_standin::AssessmentSessionDelegate {
 public:
  void did_begin() override {
    send_for_current_operation([](std::int64_t id) { return Message{Message::Kind::DidBegin, id, {}}; });
  }
  void failed_to_begin(const macos_standin::NSErrorInfo& error) override {
    auto text = "ASSESSMENT_SESSION_FAILED_TO_BEGIN_WITH_ERROR: " + extract_localized_description(error);
    send_for_current_operation([&](std::int64_t id) { return Message{Message::Kind::Error, id, text}; });
  }
  void was_interrupted(const macos_standin::NSErrorInfo& error) override {
    auto text = "ASSESSMENT_SESSION_WAS_INTERRUPTED_WITH_ERROR: " + extract_localized_description(error);
    // Once the id is cleared, a did_end that follows the interruption finds no operation and sends
    // nothing. A failure to begin, by contrast, leaves the id set.
    if (send_for_current_operation([&](std::int64_t id) { return Message{Message::Kind::Error, id, text}; })) {
      AssessmentConfiguration::unset_operation_id();
    }
  }
  void did_end() override {
    if (send_for_current_operation([](std::int64_t id) { return Message{Message::Kind::DidEnd, id, {}}; })) {
      AssessmentConfiguration::unset_operation_id();
    }
  }
  void did_update() override { VK_WARN(kTarget, "ASSESSMENT_SESSION_DID_UPDATE"); }
};

}  // namespace

void write_debug(tracing::DebugWriter& w, const AssessmentConfigurationMessage& message) {
  switch (message.kind) {
    case Message::Kind::DidBegin: w.debug_tuple("DidBegin").field(message.operation_id).finish(); break;
    case Message::Kind::DidEnd: w.debug_tuple("DidEnd").field(message.operation_id).finish(); break;
    case Message::Kind::Error: w.debug_tuple("Error").field(message.text).field(message.operation_id).finish(); break;
  }
}

AssessmentConfiguration AssessmentConfiguration::create(AssessmentSender sender, runtime::Runtime& runtime) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(g_sender_mutex);
    // Each creation takes over the single sender slot. With generations 1 and 2 alive, destroying
    // 1 finds 2 in the slot and leaves it, so the newer object keeps its channel.
    generation = ++g_generation;
    g_sender = NotificationSender{std::move(sender), &runtime, generation};
  }
  auto session = macos_standin::AssessmentSession::create();
  session->set_delegate(std::make_shared<Delegate>());
  return AssessmentConfiguration(std::move(session), generation);
}

AssessmentConfiguration::~AssessmentConfiguration() {
  // An object whose session was moved out must not clear the slot that its successor still uses.
  if (!session_) return;
  std::lock_guard lock(g_sender_mutex);
  if (g_sender && g_sender->generation == generation_) g_sender.reset();
}

std::expected<void, std::string> AssessmentConfiguration::begin() {
  // Without an id every callback of the session would be dropped, so the session is not started at
  // all.
  if (!current_operation()) return std::unexpected(std::string("failed to get operation id"));
  session_->begin();
  return {};
}

void AssessmentConfiguration::end() { session_->end(); }

void AssessmentConfiguration::set_operation_id(std::int64_t id) {
  std::lock_guard lock(g_operation_mutex);
  g_operation_id = id;
}

void AssessmentConfiguration::unset_operation_id() {
  std::lock_guard lock(g_operation_mutex);
  g_operation_id.reset();
}

std::optional<std::int64_t> AssessmentConfiguration::operation_id() { return current_operation(); }

std::string extract_localized_description(const macos_standin::NSErrorInfo& error) {
  return fmt::format("Domain: {}, Code: {}, Localized Description: {}", error.domain, error.code,
                     error.localized_description);
}

}  // namespace vk::lockdown_macos
