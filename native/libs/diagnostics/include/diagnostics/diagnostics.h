#pragma once

// Connection diagnostics: when the client loses the backend, where on the road to each backend
// host the connection fails (name resolution, TCP to port 443, a gRPC channel over TLS and
// HTTP/2), and what on the machine might stand in the way (proxy settings, system extensions,
// configuration profiles). A run is best effort and never fails; every phase has a time limit,
// so a stalled peer or program cannot hold the caller for long.
//
//   std::vector<std::string> hosts{"https://assignment.api.eu.example"};
//   diagnostics::DiagnosticsOptions options;
//   auto report = co_await diagnostics::run_diagnostics(std::move(hosts), std::move(options));
//   VK_INFO(kTarget, "Diagnostic ran: " + report.render_json());

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/time.h"

namespace vk::diagnostics {

// The result for one host. The checks stop at the first failure, so `notes` is empty exactly
// when `grpc_h2_ok` is set, and holds one note otherwise.
struct HostCheck {
  std::string host;  // as it was given to the run
  bool dns_ok = false;
  bool tcp_443_ok = false;
  bool grpc_h2_ok = false;
  std::vector<std::string> notes;
  friend bool operator==(const HostCheck&, const HostCheck&) = default;
};

// Facts about the machine.
struct SystemChecks {
  bool clock_ok = true;  // no clock check is made
  std::optional<std::string> proxy_info;
  std::optional<std::string> agents_summary;
  friend bool operator==(const SystemChecks&, const SystemChecks&) = default;
};

struct DiagnosticReport {
  std::string started_at;   // RFC 3339, UTC
  std::string finished_at;  // RFC 3339, UTC
  std::vector<HostCheck> hosts;
  SystemChecks system;

  // Pretty-printed JSON: two blanks per level, members in declaration order, no final line feed.
  std::string render_json() const;
  // Whether every host opened a gRPC channel; true without hosts.
  bool grpc_connection_ok() const;
  friend bool operator==(const DiagnosticReport&, const DiagnosticReport&) = default;
};

// "2026-12-14T01:02:03Z", or with the fraction of a second that is not zero ("...03.25Z").
std::string rfc3339(std::chrono::system_clock::time_point instant);

// The operating system's lookup of a host name with a port: its addresses in the order it gives
// them (an empty list when it knows none).
using SystemLookup = std::function<std::vector<asio::ip::tcp::endpoint>(const std::string& host, std::uint16_t port)>;
std::vector<asio::ip::tcp::endpoint> system_lookup(const std::string& host, std::uint16_t port);

// Where a run looks and how long each phase may take. The defaults are the system's; tests point
// the run at local peers and scale the limits down.
struct DiagnosticsOptions {
  // The resolver's servers ("address:port", IPv6 in brackets): Google Public DNS.
  std::vector<std::string> name_servers{"8.8.8.8:53", "8.8.4.4:53", "[2001:4860:4860::8888]:53",
                                        "[2001:4860:4860::8844]:53"};
  std::chrono::milliseconds dns_query_limit{5000};
  int dns_attempts = 2;
  std::uint16_t port = 443;
  // Bounds the system lookup and, apart, the TCP connection of the TCP step.
  std::chrono::milliseconds tcp_limit{8000};
  // The clock of the TCP step's limits.
  runtime::Clock* clock = &runtime::default_clock();
  // Bounds opening the gRPC channel: TCP, the TLS handshake and HTTP/2.
  std::chrono::milliseconds grpc_limit{12000};
  // Bounds each of the programs; one past it is killed and counts as not started.
  std::chrono::milliseconds program_limit{10000};
  // PEM roots that the gRPC check trusts in place of the system's.
  std::optional<std::string> trusted_roots;
  // The folder of scutil, systemextensionsctl and profiles: the command executor's when empty.
  std::optional<std::filesystem::path> tool_directory;
  SystemLookup lookup = system_lookup;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The options of the runs that the application starts: DiagnosticsOptions{} unless set otherwise,
// as tests do so that the runs of an application under test never leave the machine.
DiagnosticsOptions default_options();
void set_default_options(DiagnosticsOptions options);

// Checks `hosts` one after another, then the machine. A host is a host name or an address
// literal, or an https URI whose host is checked; the report names it as given. The options are
// passed as a named value, not a default argument (native/README.md, coroutines).
asio::awaitable<DiagnosticReport> run_diagnostics(std::vector<std::string> hosts, DiagnosticsOptions options);

}  // namespace vk::diagnostics
