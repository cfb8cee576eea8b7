#pragma once
// The connectivity ping: from its start signal on, every 5 s one ping of the intserver service
// through the process-wide network manager, reported to the frontend as the event "network_ping".
// A failed ping re-initialises the manager; the first failure after a success (or at start) first
// runs the connection diagnostics and logs their report. While the backend stays out of reach,
// each failure line is logged once and then counted until it changes or a ping succeeds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "grpc-client/config.h"
#include "runtime/time.h"
#include "tracing/repeat_counter.h"

namespace vk::shell {
class App;
}

namespace vk::grpc_client {

// What the ping needs of a diagnostics report.
struct DiagnosticReport {
  bool grpc_connection_ok = true;
  // The report as pretty-printed JSON; called only when the report is logged.
  std::function<std::string()> render_json;
};

// Checks the given hosts ("https://" + host name) and reports; never fails.
using DiagnosticsRun = std::function<asio::awaitable<DiagnosticReport>(std::vector<std::string> hosts)>;

struct PingOptions {
  runtime::Clock::duration period = std::chrono::seconds(5);
  runtime::Clock* clock = &runtime::default_clock();
  // The application hands in the diagnostics run; without one, a loss of connectivity logs only
  // that the diagnostics are not available.
  DiagnosticsRun diagnostics;
  // Awaited before the first ping: start-up hands in the main page's first load, so that the
  // diagnostics' programs and lookups do not compete with it. Empty: the first ping runs at once.
  std::function<asio::awaitable<void>()> start_after;
};

// One cycle's outcome: {"event":"success","data":{"latency_ms":N}} or {"event":"failure"}.
struct PingEvent {
  std::optional<std::uint32_t> latency_ms;  // empty: failure
  std::string to_json() const;
};

// What the ping task carries from one cycle to the next.
struct PingState {
  // The last cycle succeeded, or none has run yet: a failure then runs the diagnostics.
  bool was_connected = true;
  // "Ping failed": in full once, then counted while the same failure repeats.
  tracing::RepeatCounter failures;
};

class PingService {
 public:
  // Spawns the ping task on the application's runtime and returns at once; cannot fail. The task
  // runs until the process ends.
  static void start(std::shared_ptr<shell::App> app, PingOptions options = {});

  // One cycle; reads and updates the task's state. The application is held only while the event
  // is emitted.
  static asio::awaitable<void> handle_ping(std::weak_ptr<shell::App> app, PingState& state, const PingOptions& options);
  // Runs the diagnostics for the current region's default hosts and logs the report.
  static asio::awaitable<void> run_diagnostics(const DiagnosticsRun& diagnostics);
  // Emits "network_ping"; a refusal is only logged.
  static void emit_ping_event(const std::weak_ptr<shell::App>& app, const PingEvent& event);

  // The default URIs of the assignment, event and lockdown services in the region; the override
  // variables are not consulted.
  static std::vector<std::string> diagnostics_hosts(Region region);
};

}  // namespace vk::grpc_client
