#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "dns_responder.h"
#include "test_certificates/certificates.h"
#include "fake_backend/fake_backend.h"
#include "macos-standin/tools.h"
#include "runtime/runtime.h"
#include "tls_listener.h"

namespace vk::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::DnsResponder;
using testing::TcpPeer;
using namespace std::chrono_literals;

// Every folder of a test lives below this one, which the test removes.
fs::path temp_root() { return fs::temp_directory_path() / ("vk-diagnostics-" + std::to_string(::getpid())); }

fs::path temp_dir(const std::string& name) {
  auto dir = temp_root() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tool folder with only the named stand-in tools in it.
fs::path tool_folder(const std::string& name, const std::vector<std::string>& tools) {
  auto dir = temp_dir(name);
  for (const auto& tool : tools) fs::create_symlink(macos_standin::tool_directory() / tool, dir / tool);
  return dir;
}

std::chrono::system_clock::time_point instant(std::int64_t seconds, std::chrono::nanoseconds fraction = {}) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

DiagnosticReport run(std::vector<std::string> hosts, DiagnosticsOptions options) {
  runtime::Runtime runtime(2);
  return runtime.block_on(run_diagnostics(std::move(hosts), std::move(options)));
}

// Names under this domain exist only for the test's resolver and its stand-in system lookup,
// so no lookup of them ever leaves this machine.
bool is_test_name(const std::string& host) { return host.ends_with(".vornekal.test"); }

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = std::make_unique<macos_standin::ToolDriver>(temp_dir("state"));
    tools_->answer("scutil", {0, "\n<dictionary> {\n  HTTPEnable : 0\n}\n\n", ""});
    tools_->answer("systemextensionsctl", {0, "0 extension(s)\n", ""});
    tools_->answer("profiles", {1, "There are no configuration profiles installed\n", "not allowed\n"});
  }

  void TearDown() override {
    tools_.reset();
    fs::remove_all(temp_root());
  }

  // Test names resolve through `system_addresses`; every other name through the system.
  DiagnosticsOptions options(const DnsResponder& dns) {
    DiagnosticsOptions options;
    options.name_servers = {dns.server()};
    options.dns_query_limit = 2s;
    options.tcp_limit = 10s;
    options.grpc_limit = 10s;
    options.tool_directory = macos_standin::tool_directory();
    options.lookup = [this](const std::string& host, std::uint16_t port) {
      {
        std::lock_guard lock(mutex_);
        looked_up_.push_back(host);
      }
      if (!is_test_name(host)) return system_lookup(host, port);
      const auto found = system_addresses_.find(host);
      return found == system_addresses_.end() ? std::vector<asio::ip::tcp::endpoint>{} : found->second;
    };
    options.now = [this] { return clock_.at(std::min(clock_reads_++, clock_.size() - 1)); };
    return options;
  }

  std::vector<std::string> looked_up() {
    std::lock_guard lock(mutex_);
    return looked_up_;
  }

  std::unique_ptr<macos_standin::ToolDriver> tools_;
  std::map<std::string, std::vector<asio::ip::tcp::endpoint>> system_addresses_;
  std::vector<std::chrono::system_clock::time_point> clock_{instant(1797210123), instant(1797210141, 250ms)};
  std::size_t clock_reads_ = 0;
  std::mutex mutex_;
  std::vector<std::string> looked_up_;
};

asio::ip::tcp::endpoint loopback(const std::string& address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// One run over every way a host can fare, against real peers on loopback addresses that share
// the backend's port, compared with the report kept in testdata.
TEST_F(Diagnostics, GoldenReport) {
  auto backend = fake_backend::FakeBackend::start();
  ASSERT_TRUE(backend) << backend.error();
  const std::uint16_t port = static_cast<std::uint16_t>((*backend)->port());
  auto trusted = test_certificates::make_certificates("IP:127.0.0.3");
  auto untrusted = test_certificates::make_certificates("IP:127.0.0.5");
  ASSERT_TRUE(trusted && untrusted);
  TcpPeer http1_only(TcpPeer::Mode::Tls, "127.0.0.3", port, trusted->server, trusted->server_key, "http/1.1");
  TcpPeer foreign_certificate(TcpPeer::Mode::Tls, "127.0.0.5", port, untrusted->server, untrusted->server_key, "h2");
  DnsResponder dns({{"known.vornekal.test", {127, 0, 0, 2}}, {"first.vornekal.test", {127, 0, 0, 1}}}, {});
  system_addresses_["known.vornekal.test"] = {loopback("127.0.0.2", port)};
  system_addresses_["first.vornekal.test"] = {loopback("127.0.0.2", port), loopback("127.0.0.1", port)};

  auto settings = options(dns);
  settings.port = port;
  settings.trusted_roots = (*backend)->ca_certificate() + trusted->authority;
  const auto report = run(
      {
          "localhost",              // passes every check, resolved from the hosts file
          "https://127.0.0.1",      // the ping's URI form; an address needs no lookup
          "missing.vornekal.test",  // no such name
          "bad name!",              // not a domain name
          "known.vornekal.test",    // resolves, but nothing listens at its address
          "first.vornekal.test",    // the first system address refuses, the second would answer
          "127.0.0.2",              // refuses connections
          "127.0.0.3",              // TLS without HTTP/2
          "127.0.0.5",              // a certificate from an authority not trusted
      },
      settings);

  const fs::path golden = fs::path(std::getenv("VK_TESTDATA_DIR")) / "diagnostics" / "report.json";
  auto expected = read_text(golden);
  if (expected.ends_with('\n')) expected.pop_back();
  EXPECT_EQ(report.render_json(), expected);
  EXPECT_FALSE(report.grpc_connection_ok());
  // The names that did not resolve were never looked up for a connection; the address and
  // the invalid name were never asked of the servers.
  EXPECT_EQ(dns.asked().size(), 3 * 2u) << "A and AAAA for missing, known and first";
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"localhost", "127.0.0.1", "known.vornekal.test",
                                                   "first.vornekal.test", "127.0.0.2", "127.0.0.3", "127.0.0.5"}));
  EXPECT_TRUE((*backend)->calls().empty()) << "the gRPC check opens a channel and sends no request";
}

// A peer that stops answering costs the run no more than that phase's limit.
TEST_F(Diagnostics, EachStalledPhaseEndsAtItsLimit) {
  auto backend = fake_backend::FakeBackend::start();
  ASSERT_TRUE(backend) << backend.error();
  const std::uint16_t port = static_cast<std::uint16_t>((*backend)->port());
  TcpPeer silent(TcpPeer::Mode::Silent, "127.0.0.4", port);
  TcpPeer dropping(TcpPeer::Mode::Drop, "127.0.0.6", port);
  DnsResponder dns({}, {"stalled.vornekal.test"});
  const fs::path tools = temp_dir("stalling-tools");
  for (const std::string tool : {"scutil", "systemextensionsctl", "profiles"}) {
    std::ofstream(tools / tool) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(tools / tool, fs::perms::owner_all);
  }

  auto settings = options(dns);
  settings.port = port;
  settings.dns_query_limit = 100ms;
  settings.tcp_limit = 200ms;
  settings.grpc_limit = 300ms;
  settings.program_limit = 200ms;
  settings.tool_directory = tools;
  const auto report = run({"stalled.vornekal.test", "127.0.0.6", "127.0.0.4"}, settings);

  ASSERT_EQ(report.hosts.size(), 3u);
  EXPECT_EQ(report.hosts[0].notes, std::vector<std::string>{"DNS resolution failed"});
  EXPECT_EQ(report.hosts[1].notes, std::vector<std::string>{"TCP 443 unreachable"});
  EXPECT_TRUE(report.hosts[2].tcp_443_ok);
  EXPECT_EQ(report.hosts[2].notes, std::vector<std::string>{"gRPC (h2) handshake failed"});
  EXPECT_EQ(report.system, (SystemChecks{true, std::nullopt, std::nullopt}));
  EXPECT_FALSE(dns.asked().empty());
}

// A manual clock that counts the waits begun on it, so that a test knows which phase waits.
class CountingClock final : public runtime::Clock {
 public:
  time_point now() const override { return manual.now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    ++begun;
    co_await manual.sleep_until(deadline);
  }
  void call_at(time_point deadline, std::function<void()> due) override { manual.call_at(deadline, std::move(due)); }
  runtime::ManualClock manual;
  std::atomic<int> begun{0};
};

// A connection whose handshake is never answered is given up at the TCP step's limit of 8 s: it
// still waits just before, and the run goes on at 8 s.
TEST_F(Diagnostics, AnUnansweredConnectionIsGivenUpAtTheTcpLimit) {
  TcpPeer unanswered(TcpPeer::Mode::Drop, "127.0.0.6", 0);
  DnsResponder dns({}, {});
  CountingClock clock;
  auto settings = options(dns);
  settings.port = unanswered.port();
  settings.tcp_limit = DiagnosticsOptions{}.tcp_limit;
  settings.clock = &clock;
  runtime::Runtime runtime(2);
  auto running = runtime.spawn(run_diagnostics({"127.0.0.6"}, settings));
  const auto waited_for = [&](const auto& done, const char* what) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "waited for " << what;
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };

  // The lookup's wait first, then the connection's; the clock stands still until the test moves it.
  if (waited_for([&] { return clock.begun == 2 && clock.manual.sleepers() == 1; }, "the connection to wait")) {
    clock.manual.advance(8s - 1ms);
    EXPECT_EQ(clock.manual.sleepers(), 1u) << "gave up before the limit";
    clock.manual.advance(1ms);
    EXPECT_EQ(clock.manual.sleepers(), 0u) << "still waiting at the limit";
  }
  if (!waited_for([&] { return running.is_finished(); }, "the run to end")) running.abort();
  const auto report = runtime.block_on(running.join());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->hosts.size(), 1u);
  EXPECT_FALSE(report->hosts[0].tcp_443_ok);
  EXPECT_EQ(report->hosts[0].notes, std::vector<std::string>{"TCP 443 unreachable"});
}

TEST_F(Diagnostics, SystemChecksByWhatTheToolsDo) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string proxy_output;
    std::optional<std::string> proxy_info;
    std::optional<std::string> agents_summary;
  };
  const std::vector<Case> cases{
      {"all",
       {"scutil", "systemextensionsctl", "profiles"},
       " \u00a0\tHTTPEnable : 1\n\u2003",
       "HTTPEnable : 1",
       "systemextensionsctl list:\n0 extension(s)\n\n"
       "profiles list:\nThere are no configuration profiles installed\n\n"},
      {"blank proxy",
       {"scutil", "systemextensionsctl"},
       " \n\t\n",
       std::nullopt,
       "systemextensionsctl list:\n0 extension(s)\n\n"},
      {"profiles only",
       {"profiles"},
       "",
       std::nullopt,
       "profiles list:\nThere are no configuration profiles installed\n\n"},
      {"none", {}, "", std::nullopt, std::nullopt},
  };
  DnsResponder dns({}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_->answer("scutil", {0, c.proxy_output, ""});
    auto settings = options(dns);
    settings.tool_directory = tool_folder("tools-" + std::to_string(&c - cases.data()), c.present);
    clock_reads_ = 0;
    const auto report = run({}, settings);
    EXPECT_EQ(report.system, (SystemChecks{true, c.proxy_info, c.agents_summary}));
    EXPECT_TRUE(report.hosts.empty());
    EXPECT_TRUE(report.grpc_connection_ok());
  }
  // The tools run after the hosts, one after another, each asked for its listing.
  const auto calls = tools_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3),
            (std::vector<macos_standin::ToolCall>{
                {"scutil", {"--proxy"}}, {"systemextensionsctl", {"list"}}, {"profiles", {"list"}}}));
}

TEST(DiagnosticReport, EmptyReportJson) {
  const DiagnosticReport report{"2026-12-14T01:02:03Z", "2026-12-14T01:02:04.5Z", {}, {}};
  EXPECT_EQ(report.render_json(),
            "{\n"
            "  \"started_at\": \"2026-12-14T01:02:03Z\",\n"
            "  \"finished_at\": \"2026-12-14T01:02:04.5Z\",\n"
            "  \"hosts\": [],\n"
            "  \"system\": {\n"
            "    \"clock_ok\": true,\n"
            "    \"proxy_info\": null,\n"
            "    \"agents_summary\": null\n"
            "  }\n"
            "}");
  EXPECT_TRUE(report.grpc_connection_ok());
}

TEST(DiagnosticReport, GrpcConnectionOkNeedsEveryHost) {
  const HostCheck ok{"a", true, true, true, {}};
  const HostCheck failed{"b", true, true, false, {"gRPC (h2) handshake failed"}};
  const std::vector<std::pair<std::vector<HostCheck>, bool>> cases{
      {{}, true}, {{ok}, true}, {{ok, ok}, true}, {{failed}, false}, {{ok, failed}, false}, {{failed, ok}, false}};
  for (const auto& [hosts, expected] : cases) {
    DiagnosticReport report;
    report.hosts = hosts;
    EXPECT_EQ(report.grpc_connection_ok(), expected) << hosts.size();
  }
}

TEST(DiagnosticReport, InstantsInRfc3339) {
  const std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> cases{
      {instant(0), "1970-01-01T00:00:00Z"},
      {instant(1797210123), "2026-12-14T01:02:03Z"},
      {instant(1797210123, 500ms), "2026-12-14T01:02:03.5Z"},
      {instant(1797210123, 120us), "2026-12-14T01:02:03.00012Z"},
      {instant(1797210123, 1ns), "2026-12-14T01:02:03.000000001Z"},
  };
  for (const auto& [at, text] : cases) EXPECT_EQ(rfc3339(at), text);
}

}  // namespace
}  // namespace vk::diagnostics
