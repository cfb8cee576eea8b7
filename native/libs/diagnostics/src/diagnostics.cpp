/*
 * Walks a list of hosts through name resolution, a TCP connection and a gRPC channel, one host
 * after another, then collects what command-line tools print about the machine. The steps look
 * names up by separate paths: the DNS step asks the run's own resolver, the TCP step calls the
 * lookup from the options, and the gRPC step hands the host to the channel library. Blocking
 * lookups run as jobs on the runtime's blocking pool while the coroutine awaits them. The
 * process-wide default options are kept apart, behind a mutex.
 */
#include "diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "grpc-client/channel.h"
#include "json/utf8.h"
#include "resolver.h"
#include "runtime/panic.h"
#include "runtime/runtime.h"
#include "runtime/socket.h"
#include "runtime/time.h"
#include "tool-runner/command_builder.h"
#include "tool-runner/output_parser.h"

namespace vk::diagnostics {
namespace {

using Json = nlohmann::ordered_json;

// Whether a check passed; a check that could not be made at all answers its error instead.
enum class Verdict { Yes, No };

bool is_address_literal(const std::string& host) {
  // Only the parse result matters; the 16-byte buffer also has room for the 4 bytes of an IPv4
  // address.
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 || ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// The host name to check: the entry itself, or the host of an https URI (the form the ping
// service passes). An entry that is neither yields itself and fails the DNS step.
std::string host_of(const std::string& entry) {
  constexpr std::string_view kScheme = "https://";
  if (!entry.starts_with(kScheme)) return entry;
  std::string_view rest = std::string_view(entry).substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? entry : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

Json to_json(const HostCheck& check) {
  Json out = Json::object();
  out["host"] = check.host;
  out["dns_ok"] = check.dns_ok;
  out["tcp_443_ok"] = check.tcp_443_ok;
  out["grpc_h2_ok"] = check.grpc_h2_ok;
  // Set to an array before the loop, so that a host without notes shows [] and not null.
  out["notes"] = Json::array();
  for (const auto& note : check.notes) out["notes"].push_back(note);
  return out;
}

// An absent text becomes null, so the member is present in the report either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The run's steps share the run's resolver and options.
class Run {
 public:
  explicit Run(const DiagnosticsOptions& options)
      : options_(options),
        resolver_(std::make_shared<Resolver>(options.name_servers, options.dns_query_limit, options.dns_attempts)) {}

  asio::awaitable<HostCheck> check_host(const std::string& entry) {
    HostCheck check{.host = entry};
    const std::string host = host_of(entry);
    if (!(co_await dns_resolves(host))) {
      check.notes.emplace_back("DNS resolution failed");
      co_return check;
    }
    check.dns_ok = true;
    if (!(co_await tcp_connect_443(host))) {
      check.notes.emplace_back("TCP 443 unreachable");
      co_return check;
    }
    check.tcp_443_ok = true;
    // Three results are told apart: an error text when the probe could not be judged, No when
    // connecting failed, and Yes, which alone sets the flag and leaves the notes empty.
    auto probed = co_await grpc_h2_probe(host);
    if (!probed) {
      check.notes.push_back("gRPC probe error: " + probed.error());
    } else if (*probed == Verdict::No) {
      check.notes.emplace_back("gRPC (h2) handshake failed");
    } else {
      check.grpc_h2_ok = true;
    }
    co_return check;
  }

  asio::awaitable<SystemChecks> system_checks() {
    SystemChecks system;
    if (auto proxy = co_await program_output("scutil", "--proxy")) {
      const auto trimmed = tool_runner::trim_white_space(*proxy);
      // Output of nothing but white space counts as no proxy information, the same as a program
      // that did not run.
      if (!trimmed.empty()) system.proxy_info = std::string(trimmed);
    }
    system.agents_summary = co_await get_agents_summary();
    co_return system;
  }

 private:
  // An address literal resolves to itself without a query.
  asio::awaitable<bool> dns_resolves(const std::string& host) {
    if (is_address_literal(host)) co_return true;
    // The job owns a share of the resolver and a copy of the host, so it needs nothing from this
    // coroutine's frame. No timeout is put around the wait, because the resolver ends a lookup by
    // its own limit.
    auto looking = runtime::spawn_blocking([resolver = resolver_, host] { return resolver->resolves(host); });
    auto found = co_await looking.join();
    co_return found&&* found;
  }

  // Only the system's first address is tried.
  asio::awaitable<bool> tcp_connect_443(const std::string& host) {
    auto looking = runtime::spawn_blocking(
        [lookup = options_.lookup, host, port = options_.port] { return lookup(host, port); });
    auto addresses = co_await runtime::timeout(options_.tcp_limit, looking.join(), *options_.clock);
    // Three things can be missing here: a result within the limit, a result from the job, and an
    // address in the list. Each of them makes the host unreachable.
    if (!addresses || !*addresses || (*addresses)->empty()) co_return false;
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint first = (*addresses)->front();
    // Close-on-exec: no child process started meanwhile keeps the connection.
    if (runtime::open_close_on_exec(socket, first.protocol())) co_return false;
    // The limit starts afresh for the connection, so with the default of 8 s the whole step may
    // take up to about 16 s.
    auto connected = co_await runtime::timeout(options_.tcp_limit, connect(socket, first), *options_.clock);
    co_return connected&&* connected;
  }

  static asio::awaitable<bool> connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
    std::error_code error;
    // The redirect turns a refused or failed connection into an error code; without it the awaited
    // operation would throw out of the check.
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  // Opens a channel and drops it at once; no request is sent.
  asio::awaitable<std::expected<Verdict, std::string>> grpc_h2_probe(const std::string& host) {
    grpc_client::ChannelOptions channel{.connect_limit = options_.grpc_limit, .roots = options_.trusted_roots};
    // The system's roots are loaded only when the options bring none. Failing to load them says
    // nothing about the host, so it is reported as an error and not as a failed handshake.
    if (!channel.roots) {
      auto system = grpc_client::system_roots();
      if (!system) co_return std::unexpected(std::move(system.error()));
      channel.roots = std::move(*system);
    }
    const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string uri = fmt::format("https://{}:{}", authority, options_.port);
    auto opened = co_await grpc_client::create_channel(std::move(uri), std::move(channel));
    if (opened) co_return Verdict::Yes;
    if (opened.error().kind == grpc_client::Error::Kind::Connect) co_return Verdict::No;
    co_return std::unexpected(opened.error().message());
  }

  asio::awaitable<std::optional<std::string>> get_agents_summary() {
    std::string summary;
    if (auto extensions = co_await program_output("systemextensionsctl", "list"))
      summary += "systemextensionsctl list:\n" + *extensions + "\n";
    if (auto profiles = co_await program_output("profiles", "list")) summary += "profiles list:\n" + *profiles + "\n";
    // A program that ran but printed nothing still adds its heading, so the summary is absent only
    // when neither program gave a result.
    if (summary.empty()) co_return std::nullopt;
    co_return summary;
  }

  // What the program printed, whatever its exit status; nothing when it cannot be started or
  // does not end within its time limit.
  asio::awaitable<std::optional<std::string>> program_output(std::string_view program, std::string_view argument) {
    const auto directory = options_.tool_directory.value_or(tool_runner::tool_directory());
    auto command =
        tool_runner::CommandBuilder((directory / program).string()).args({argument}).time_limit(options_.program_limit);
    auto output = co_await std::move(command).run();
    if (!output) co_return std::nullopt;
    // JSON output throws on text that is not valid UTF-8, and render_json panics on that, so the
    // bytes of a program are converted before they enter the report.
    co_return json::lossy_utf8(output->out);
  }

  // A reference, so the options must outlive the run; run_diagnostics holds both in its coroutine
  // frame, where the parameter is destroyed after the local run.
  const DiagnosticsOptions& options_;
  std::shared_ptr<Resolver> resolver_;  // shared with the blocking jobs, which may outlive a wait
};

struct Defaults {
  std::mutex mutex;
  DiagnosticsOptions options;
};

// The instance is built on first use, which the language makes thread-safe, so callers need no
// set-up order.
Defaults& defaults() {
  static Defaults instance;
  return instance;
}

}  // namespace

DiagnosticsOptions default_options() {
  std::lock_guard lock(defaults().mutex);
  // The copy is made while the lock is still held; the caller then owns it, and later changes to
  // the defaults do not reach a run already started.
  return defaults().options;
}

void set_default_options(DiagnosticsOptions options) {
  std::lock_guard lock(defaults().mutex);
  defaults().options = std::move(options);
}

std::string rfc3339(std::chrono::system_clock::time_point instant) {
  // Rounding down, not towards zero, keeps the fraction positive before 1970: half a second before
  // the epoch is second -1 plus 500000000 ns, written "1969-12-31T23:59:59.5Z".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - seconds).count();
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // Nine digits keep the leading zeros, then the trailing ones go: 120 µs is "000120000" and
    // becomes "00012". A digit other than zero is certain here, as zero was ruled out above.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

std::vector<asio::ip::tcp::endpoint> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<asio::ip::tcp::endpoint> addresses;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    // The socket address is copied whole, family and port included; the port is there because it
    // was passed to getaddrinfo as the service.
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    addresses.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string DiagnosticReport::render_json() const {
  try {
    Json out = Json::object();
    out["started_at"] = started_at;
    out["finished_at"] = finished_at;
    out["hosts"] = Json::array();
    for (const auto& host : hosts) out["hosts"].push_back(to_json(host));
    out["system"] = Json::object();
    out["system"]["clock_ok"] = system.clock_ok;
    out["system"]["proxy_info"] = optional_text(system.proxy_info);
    out["system"]["agents_summary"] = optional_text(system.agents_summary);
    return out.dump(2);
  } catch (const std::exception&) {
    // Reached when the library throws, for example on a string that is not valid UTF-8.
    runtime::panic("serialization should always work here");
  }
}

bool DiagnosticReport::grpc_connection_ok() const {
  return std::all_of(hosts.begin(), hosts.end(), [](const HostCheck& host) { return host.grpc_h2_ok; });
}

asio::awaitable<DiagnosticReport> run_diagnostics(std::vector<std::string> hosts, DiagnosticsOptions options) {
  DiagnosticReport report;
  // The clock from the options is read exactly twice, here before any check and again after the
  // system checks, so the two times enclose the whole run.
  const auto started = options.now();
  Run run(options);
  for (const auto& host : hosts) {
    auto checked = co_await run.check_host(host);
    report.hosts.push_back(std::move(checked));
  }
  report.system = co_await run.system_checks();
  report.started_at = rfc3339(started);
  report.finished_at = rfc3339(options.now());
  co_return report;
}

}  // namespace vk::diagnostics
