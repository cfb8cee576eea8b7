/*
 * Pings the backend periodically, reports the result to the application as a "network_ping" event
 * and repairs the clients after a failure. start spawns ping_loop, which calls handle_ping on each
 * timer tick with a PingState that lives as long as the loop. That state remembers whether the
 * last ping succeeded, so diagnostics run when a connection drops rather than on each failure.
 */
#include "grpc-client/ping_service.h"

#include <variant>

#include "grpc-client/network_manager.h"
#include "json/fields.h"
#include "shell/app.h"

namespace vk::grpc_client {
namespace {

constexpr std::string_view kTarget = "grpc::ping_service";

// The event's JSON form, adjacently tagged: the outcome under "event", a success's latency under
// "data".
struct Latency {
  std::uint32_t latency_ms = 0;
};
constexpr auto json_record(const Latency*) {
  return json::record("struct Latency", json::field("latency_ms", &Latency::latency_ms));
}
struct Success {
  Latency data;
};
struct Failure {};
using Outcome = std::variant<Success, Failure>;
constexpr auto kOutcomes = json::variants(json::newtype("success", &Success::data), json::unit<Failure>("failure"));

// Holds the application weakly: the application's own end shuts its runtime down and so ends the
// task, which must never be the one to let the application go.
asio::awaitable<void> ping_loop(std::weak_ptr<shell::App> app, PingOptions options) {
  if (options.start_after) co_await options.start_after();
  PingState state;
  runtime::PeriodicTimer timer(options.period, *options.clock);
  for (;;) {
    co_await timer.tick();
    co_await PingService::handle_ping(app, state, options);
  }
}

// One ping query, holding the manager's mutex for the query only.
asio::awaitable<CallResult<PingResponse>> ping_once(ManagerHandle shared) {
  const auto ping = [](IntServerServiceClient& client, PingRequest request) {
    return client.ping(request, asio::use_awaitable);
  };
  // The request lives in this coroutine's frame, so it stays valid until the awaited query ends.
  const PingRequest empty;
  auto manager = co_await shared->lock();
  co_return co_await manager->query_intserver_client(empty, ping);
}

}  // namespace

// A latency of 42 gives "event":"success" with "latency_ms":42 under "data"; without a latency the
// event is "failure".
std::string PingEvent::to_json() const {
  const Outcome outcome = latency_ms ? Outcome(Success{{*latency_ms}}) : Outcome(Failure{});
  std::string out;
  json::Writer writer(out);
  json::write_adjacently_tagged(writer, outcome, kOutcomes, "event", "data");
  return out;
}

void PingService::start(std::shared_ptr<shell::App> app, PingOptions options) {
  // The shared pointer converts to the loop's weak parameter here, so the spawned task does not
  // keep the application alive.
  app->runtime().spawn_detached(ping_loop(app, std::move(options)));
}

asio::awaitable<void> PingService::handle_ping(std::weak_ptr<shell::App> app, PingState& state,
                                               const PingOptions& options) {
  const ManagerHandle shared = co_await static_manager();
  // Taken once the manager exists, so building it on first use is not counted, whereas waiting for
  // its mutex in ping_once is.
  const auto started = options.clock->now();
  auto outcome = co_await ping_once(shared);

  PingEvent event;
  if (outcome) {
    // The cast drops fractions: 12.9 ms is reported as 12.
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(options.clock->now() - started).count();
    VK_DEBUG(kTarget, "Ping successful",
             tracing::debug_field("response", detail::response_debug(outcome->message, outcome->metadata)),
             tracing::field("latency_ms", static_cast<std::uint64_t>(latency)));
    state.failures.end();
    state.was_connected = true;
    event.latency_ms = static_cast<std::uint32_t>(static_cast<std::uint64_t>(latency));
  } else {
    VK_WARN_COUNTED(state.failures, kTarget, "Ping failed", tracing::field("error", status_text(outcome.error())));
    // With a success followed by two failures, diagnostics run after the first failure only.
    // Failures before any success do not start them.
    if (state.was_connected) {
      VK_WARN(kTarget, "connectivity dropped, running diagnostics...");
      co_await run_diagnostics(options.diagnostics);
    }
    state.was_connected = false;
    // ping_once has already released the mutex, so it can be taken again here. Holding it across
    // the ping and this point would leave the task waiting for itself.
    auto manager = co_await shared->lock();
    co_await manager->re_init();
  }
  // Sent after diagnostics and rebuilding, so a failure event reaches the application once those
  // have ended.
  emit_ping_event(app, event);
}

asio::awaitable<void> PingService::run_diagnostics(const DiagnosticsRun& diagnostics) {
  const Region region = co_await with_static_manager([](NetworkManager& manager) { return manager.region(); });
  if (!diagnostics) {
    VK_INFO(kTarget, "Diagnostics are not available in this build", tracing::field("region", region_host(region)));
    co_return;
  }
  const DiagnosticReport report = co_await diagnostics(diagnostics_hosts(region));
  // The renderer is optional; without one the entry carries no report text.
  VK_INFO(kTarget, "Diagnostic ran: " + (report.render_json ? report.render_json() : std::string()),
          tracing::field("region", region_host(region)));
  if (!report.grpc_connection_ok) VK_INFO(kTarget, "one or more hosts have problems with gRPC connections");
}

void PingService::emit_ping_event(const std::weak_ptr<shell::App>& weak_app, const PingEvent& event) {
  const auto app = weak_app.lock();
  // The application may have ended during the ping, in which case the event is dropped.
  if (!app) return;
  if (auto emitted = app->emit("network_ping", shell::Json::parse(event.to_json())); !emitted)
    VK_DEBUG(kTarget, "No subscribers to ping events", tracing::display_field("error", emitted.error().message()));
}

std::vector<std::string> PingService::diagnostics_hosts(Region region) {
  // Built from default_uri, so diagnostics look at the region's standard hosts even when override
  // variables redirect the clients.
  return {default_uri(Service::Assignment, region), default_uri(Service::Event, region),
          default_uri(Service::Lockdown, region)};
}

}  // namespace vk::grpc_client
