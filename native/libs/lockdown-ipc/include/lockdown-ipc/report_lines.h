// The log lines of what a local peer sends to an endpoint. Any program of the user can send
// requests without end, so each kind of line is logged at a bounded rate, with the sender's text
// cut short (tracing/rate_limit.h): a lockdown's own requests and reports, one per operation and a
// few lockdowns a minute, stay in full.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "lockdown-ipc/records.h"
#include "tracing/rate_limit.h"

namespace vk::lockdown_ipc {

// Lines of one kind logged in full in an interval; the rest are counted.
inline constexpr std::uint64_t kPeerLinesInFull = 64;
inline constexpr std::chrono::minutes kPeerLinesInterval{1};

// The rate limit of one kind of line that a peer's requests cause.
inline tracing::RateLimit peer_line_limit(tracing::FlushClock& clock = tracing::steady_flush_clock()) {
  return tracing::RateLimit(kPeerLinesInterval, kPeerLinesInFull, clock);
}

// The lines of the failures and requests for the user that operation reports carry.
class ReportLines {
 public:
  explicit ReportLines(tracing::FlushClock& clock = tracing::steady_flush_clock())
      : failed_(peer_line_limit(clock)), action_required_(peer_line_limit(clock)) {}

  // ERROR "execution failed" (`operation_id`, `err`) for a failure, WARN "action required"
  // (`operation_id`, `action`) for an action the user must take; nothing for the other statuses.
  void unsuccessful(std::string_view target, const ExecutionResult& result);

 private:
  tracing::RateLimit failed_;
  tracing::RateLimit action_required_;
};

}  // namespace vk::lockdown_ipc
