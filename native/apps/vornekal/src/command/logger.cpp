/*
 * Writes the frontend's messages as log events, uploads the event log on request and releases the
 * log writers' guards. The two senders build the same event and differ only in whether a rate
 * limit decides about it. stream_logs waits, with a bound, for an upload that runs as a separate
 * task; drop_guards empties a list held in AppState.
 */
#include "command/logger.h"

#include "runtime/runtime.h"
#include "service/logger/logger_service.h"
#include "state.h"

namespace vk::app::command {
namespace {

constexpr std::string_view kTarget = "app_lib::command::logger";

}  // namespace

void send_log(tracing::Level level, const std::string& message, protocol::ClientEvent event) {
  VK_EVENT(level, kTarget, "", tracing::field("message", message),
           tracing::debug_field("client_event", protocol::client_event_variant_name(event)));
}

void send_log_limited(tracing::RateLimit& limit, tracing::Level level, const std::string& message,
                      protocol::ClientEvent event) {
  VK_EVENT_LIMITED(limit, level, kTarget, "", tracing::field("message", message),
                   tracing::debug_field("client_event", protocol::client_event_variant_name(event)));
}

asio::awaitable<std::expected<void, std::string>> stream_logs(runtime::Clock& clock) {
  // A task of its own, so that the command ends at its limit whatever the upload waits for.
  auto upload = runtime::spawn(service::LoggerService::stream());
  auto ended = co_await runtime::timeout(kStreamLogsLimit, upload.join(), clock);
  if (!ended)
    VK_DEBUG(kTarget, "the upload did not end in time",
             tracing::field("limit_s", static_cast<std::uint64_t>(kStreamLogsLimit.count())));
  // Two layers are unwrapped: an empty outer result means that the time ran out, an empty inner
  // one that the task gave no result. Both become the same fixed text; otherwise the upload's own
  // result passes through, its error included.
  std::expected<void, std::string> uploaded = ended && *ended
                                                  ? std::move(**ended)
                                                  : std::unexpected(std::string("Failed to batch stream logs"));
  if (!uploaded) VK_ERROR(kTarget, "stream client log failed", tracing::field("error", uploaded.error()));
  co_return uploaded;
}

asio::awaitable<void> drop_guards(AppState& state) {
  // The slot's lock comes first because it covers both the test and the use of log_guards; the
  // write lock then covers the list itself.
  auto slot = co_await state.log_guards_mutex.lock();
  if (!state.log_guards) co_return;
  auto list = co_await (*state.log_guards)->lock.write();
  auto& guards = (*state.log_guards)->guards;
  for (auto& guard : guards) guard.release();
  guards.clear();
}

}  // namespace vk::app::command
