#pragma once
// The log commands: the frontend's messages at each level with their client event, the log
// metadata, an upload on demand and the release of the log writers.

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol-client/messages.h"
#include "runtime/time.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::app {
struct AppState;
}

namespace vk::app::command {

// One event of `level` with the target "app_lib::command::logger" and the fields message (the
// text as it is) and client_event (the event's name, ClientInfo or Unspecified).
void send_log(tracing::Level level, const std::string& message, protocol::ClientEvent event);

// send_log for a message an outside page may send without end, as `limit` decides: the event, or
// nothing now and, at the end of the interval, the last of those held back with the field repeated
// (how many were held back).
void send_log_limited(tracing::RateLimit& limit, tracing::Level level, const std::string& message,
                      protocol::ClientEvent event);

// How long stream_logs waits for its upload: through an upload already running, the writer's
// move of the file, and every batch of the file an earlier upload left and of the current one.
inline constexpr std::chrono::seconds kStreamLogsLimit{60};

// Uploads the event log now; the error is the upload's display text, logged too. An upload that
// has not ended within kStreamLogsLimit fails the command, and goes on by itself: each of its calls
// ends at its own deadline, and what it does not send stays for the next upload.
asio::awaitable<std::expected<void, std::string>> stream_logs(runtime::Clock& clock = runtime::default_clock());

// Releases every log-writer guard in list order (each flushes and ends its writer), leaving the
// list empty; a second call finds nothing to release.
asio::awaitable<void> drop_guards(AppState& state);

}  // namespace vk::app::command
