/*
 * Checks how region names and environment variables turn into backend URIs, how channels are built
 * from those URIs, and how NetworkManager creates, rebuilds, queries and drops its clients. The
 * tests talk to a fake backend that records the calls it receives and answers them from a script,
 * so most of them follow one path: set variables, build a manager, run a coroutine to its end,
 * then compare outcomes, recorded calls and captured log events. Variables must be in place before
 * the manager or channel that reads them is built. Retry tests put the manager on the fixture's
 * manual clock and move it themselves, which makes attempt counts exact.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "backend_fixture.h"
#include "fake_backend/relay.h"
#include "grpc-client/channel.h"
#include "protocol-client/methods.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::grpc_client::testing {
namespace {

using protocol::kCheckDeprecationPath;
using protocol::kPingPath;
using protocol::kStreamClientLogPath;
using tracing::testing::ScopedCapture;

// One check_deprecation call on the given client, as the version check makes it.
asio::awaitable<CallResult<CheckDeprecationResponse>> check(AssignmentServiceClient& client,
                                                            CheckDeprecationRequest request) {
  return client.check_deprecation(request, asio::use_awaitable);
}

// Success becomes "ok", so a table of cases can hold one expected string for both good and failed
// outcomes.
std::string failure_text(const auto& outcome) { return outcome ? std::string("ok") : status_text(outcome.error()); }

// Keeps only events of exactly this level and of the manager's own target, in the order they were
// captured, so lines logged by other parts cannot upset the exact comparisons.
std::vector<std::string> messages(const ScopedCapture& capture, tracing::Level level) {
  std::vector<std::string> found;
  for (const auto& event : capture.events())
    if (event.level == level && event.target == kManagerTarget) found.push_back(event.message);
  return found;
}

// A variable of the backend connection given in-process for the scope; unset after it.
struct EnvironmentOverride {
  // Only the pointer is kept, so the name must outlive the override; the tests pass string
  // literals.
  EnvironmentOverride(const char* variable, const std::string& value) : variable(variable) {
    set_test_variable(variable, value);
  }
  // Clearing does not bring back an earlier test value. After an inner override of a variable the
  // fixture had set, the fixture's value is gone as well.
  ~EnvironmentOverride() { clear_test_variable(variable); }
  const char* variable;
};

TEST(Region, NamesAreExact) {
  EXPECT_EQ(region_from_name("EU"), Region::Eu);
  EXPECT_EQ(region_from_name("US"), Region::Us);
  EXPECT_EQ(region_from_name("Staging"), Region::Staging);
  EXPECT_EQ(region_from_name("Dev"), Region::Dev);
  // The whole name must match, case included: one trailing space or a lower-case first letter is
  // enough to fail.
  for (const char* wrong : {"eu", "Eu", "EU ", "staging", ""}) EXPECT_FALSE(region_from_name(wrong)) << wrong;
}

TEST(GrpcUriTest, DefaultsFollowServiceAndRegion) {
  const std::string domain(backend_domain());
  struct Case {
    Service service;
    Region region;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {Service::Assignment, Region::Eu, "https://assignment.api.eu." + domain},
      {Service::Event, Region::Staging, "https://event.api.staging." + domain},
      {Service::Lockdown, Region::Us, "https://lockdown.api.us." + domain},
      {Service::Assignment, Region::Dev, "https://assignment.api.dev." + domain},
  };
  for (const auto& c : cases) EXPECT_EQ(GrpcUri(c.service, c.region).text(), c.uri);
  // The formatted name is the lower-case one used in host names. It is not accepted by
  // region_from_name, which wants "Staging", so the two do not round-trip.
  EXPECT_EQ(fmt::format("{}", Region::Staging), "staging");
}

TEST(GrpcUriTest, AnOverrideIsUsedVerbatimInEveryRegion) {
  // The surrounding spaces must survive, and an empty string counts as a given value: it does not
  // fall back to the default.
  for (const std::string& value : {std::string(" https://a.example:9/p/ "), std::string()}) {
    EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", value);
    for (const Region region : {Region::Eu, Region::Us, Region::Staging, Region::Dev}) {
      EXPECT_EQ(GrpcUri(Service::Assignment, region).text(), value);
      // The override belongs to one service; the event URI keeps its default meanwhile.
      EXPECT_EQ(GrpcUri(Service::Event, region).text(), default_uri(Service::Event, region));
    }
  }
  // The byte 0xff cannot occur in UTF-8. Such a value is ignored and the default URI is used,
  // instead of being passed on verbatim.
  EnvironmentOverride invalid("LOCKDOWN_GRPC_SERVER_URI", "https://\xff");
  EXPECT_EQ(GrpcUri(Service::Lockdown, Region::Us).text(), default_uri(Service::Lockdown, Region::Us));
}

// The application's variables come from the environment; a test's own value hides the
// environment's until it is dropped. PATH stands for them: it is set, and no test changes it.
TEST(Variables, TheEnvironmentCountsUnlessATestGaveAValue) {
  ASSERT_NE(std::getenv("PATH"), nullptr) << "the test runs with PATH set";
  const std::string path = std::getenv("PATH");
  EXPECT_EQ(read_variable("PATH"), path);
  EXPECT_EQ(read_variable("VK_A_VARIABLE_NOBODY_SETS"), std::nullopt);
  set_test_variable("PATH", "given");
  EXPECT_EQ(read_variable("PATH"), "given");
  // Giving nullopt is different from clearing: the variable now reads as unset although the
  // environment still has it. Only clear_test_variable lets the environment's value through again.
  set_test_variable("PATH", std::nullopt);
  EXPECT_EQ(read_variable("PATH"), std::nullopt);
  clear_test_variable("PATH");
  EXPECT_EQ(read_variable("PATH"), path);
}

using Channels = BackendTest;

TEST_F(Channels, TheClassifierNamesWhatIsWrong) {
  struct Case {
    std::string uri;
    std::string message;
  };
  // The cases fail at successive steps: parsing, host, scheme, connection. "/only/a/path" has
  // neither host nor scheme and is reported for its host, so the host is checked before the
  // scheme.
  const std::vector<Case> cases = {
      {"", "Invalid URI: "},
      {"https://bad host:1", "Invalid URI: https://bad host:1"},
      {"/only/a/path", "URI missing host: /only/a/path"},
      {"https:///path", "URI missing host: https:///path"},
      {"http://localhost:1", "Expected https/grpcs URI, got `http`"},
      {"ftp://localhost:1/x", "Expected https/grpcs URI, got `ftp`"},
      {"https://127.0.0.1:1", "Failed to connect to channel"},
  };
  for (const auto& c : cases) {
    EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", c.uri);
    auto channel = run(create_channel(GrpcUri(Service::Assignment, Region::Eu)));
    ASSERT_FALSE(channel) << c.uri;
    EXPECT_EQ(channel.error().message(), c.message) << c.uri;
  }
  // Besides the backend's full URI, a bare target without a scheme and the grpcs scheme must
  // connect too.
  for (const std::string& uri : {backend->uri(), backend->target(), "grpcs://" + backend->target()}) {
    EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", uri);
    auto channel = run(create_channel(GrpcUri(Service::Assignment, Region::Eu)));
    EXPECT_TRUE(channel) << uri << ": " << channel.error().debug();
  }
}

TEST_F(Channels, AServerWithoutATrustedCertificateIsNotConnected) {
  auto other = FakeBackend::start();
  ASSERT_TRUE(other) << other.error();
  EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", (*other)->uri());
  auto channel = run(create_channel(GrpcUri(Service::Assignment, Region::Eu)));
  ASSERT_FALSE(channel);
  // A rejected certificate gives the same message as a refused port, so callers cannot tell the
  // two apart by this text.
  EXPECT_EQ(channel.error().message(), "Failed to connect to channel");
}

// Counts the opens of one file, whoever makes them. Each open is followed by its close, so no two
// opens are ever merged into one event, as the kernel merges identical events in a row.
class FileOpens {
 public:
  // The descriptor must not block: take() reads until nothing is left, and a blocking read would
  // hang there once the queue is drained.
  explicit FileOpens(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE), 0) << file;
  }
  ~FileOpens() { ::close(fd_); }

  // The opens since the last call.
  int take() {
    int opens = 0;
    // The bytes are read in place as inotify_event, so the buffer needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens;
        // Events vary in size: each header is followed by len bytes of name, which must be skipped
        // to land on the next header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
};

// The ping rebuilds four channels twice every 5 s while the backend is out of reach.
TEST_F(Channels, TheSystemRootsAreReadOnceForEveryRebuildAndAgainWhenTheyChange) {
  test_files::TempDir dir;
  const auto roots = dir / "roots.pem";
  test_files::write_file(roots, backend->ca_certificate());
  EnvironmentOverride system_roots("SSL_CERT_FILE", roots.string());
  // The watch starts after the file is written: inotify needs an existing file, and the write's
  // own open must not be counted.
  FileOpens opens(roots);
  NetworkManager manager;
  for (int rebuild = 0; rebuild < 5; ++rebuild) run(manager.re_init());
  EXPECT_TRUE(manager.intserver_client());
  {
    // Rebuilds that fail to connect must not make the roots be read again either, so the count
    // below spans both loops.
    EnvironmentOverride unreachable("ASSIGNMENT_GRPC_SERVER_URI", "https://127.0.0.1:1");
    for (int rebuild = 0; rebuild < 5; ++rebuild) run(manager.re_init());
  }
  EXPECT_FALSE(manager.intserver_client());
  EXPECT_EQ(opens.take(), 1) << "40 channels, 20 of them failed";

  // Changed in place: read once more, and what it now holds counts.
  test_files::write_file(roots, "no certificate here");
  opens.take();  // the test's own write
  for (int rebuild = 0; rebuild < 3; ++rebuild) run(manager.re_init());
  // The event client is the one checked from here on, because the end of the scope above cleared
  // the assignment URI, which therefore no longer names the fake backend.
  EXPECT_FALSE(manager.event_client()) << "roots without a certificate";
  // Content that yields no certificate is remembered like good content: three rebuilds, one open.
  EXPECT_EQ(opens.take(), 1);
  test_files::write_file(roots, backend->ca_certificate());
  opens.take();
  for (int rebuild = 0; rebuild < 3; ++rebuild) run(manager.re_init());
  EXPECT_TRUE(manager.event_client());
  EXPECT_EQ(opens.take(), 1) << "read again once after the change";
}

TEST_F(Channels, ARegionClientThatCannotBeBuiltIsLoggedAndAbsent) {
  EnvironmentOverride event("EVENT_GRPC_SERVER_URI", "http://localhost:1");
  NetworkManager manager;
  ScopedCapture capture;
  // The caller learns of the failure only through an empty slot. The reason goes to the log, with
  // the region as a field of its own and not in the message.
  auto slot = run(manager.create_event_client(Region::Staging));
  EXPECT_FALSE(slot);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, tracing::Level::error);
  EXPECT_EQ(events[0].message, "Failed to create event client channel: Expected https/grpcs URI, got `http`");
  EXPECT_EQ(events[0].field("region"), "staging");
}

using Manager = BackendTest;

TEST_F(Manager, EveryAuthenticatedCallCarriesOneBearerHeader) {
  // An empty token is still a token: it is stored, and the header goes out as "Bearer " with
  // nothing after the space.
  for (const std::string token : {"token-1", ""}) {
    NetworkManager manager;
    auto built = run(manager.create_authenticated_client(token));
    ASSERT_TRUE(built) << built.error().debug();
    auto outcome = run(manager.query_authenticated_client(CheckDeprecationRequest{}, check));
    ASSERT_TRUE(outcome) << failure_text(outcome);
    const auto call = backend->calls(kCheckDeprecationPath).back();
    // Metadata may hold a key several times, so the count catches a header added twice, which
    // looking up the value alone would miss.
    EXPECT_EQ(call.metadata.count("authorization"), 1U);
    EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer " + token);
    EXPECT_EQ(manager.access_token(), token);
  }
}

TEST_F(Manager, ATokenThatAHeaderCannotCarryIsRefusedBeforeAnyChannel) {
  // Each token has one character outside the range 0x20 to 0x7e: newline, tab, a two-byte UTF-8
  // letter, NUL and DEL. The explicit length 4 keeps the NUL, where a plain literal would end
  // before it.
  for (const std::string& token :
       std::vector<std::string>{"a\nb", "tab\there", "caf\xc3\xa9", std::string("nul\0", 4), "del\x7f"}) {
    NetworkManager manager;
    auto built = run(manager.create_authenticated_client(token));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Invalid access token: a request header can carry only visible ASCII characters and spaces");
    // A refused token leaves no trace: neither a client nor the token is stored, so a later
    // rebuild cannot pick it up.
    EXPECT_FALSE(manager.authenticated_client());
    EXPECT_FALSE(manager.access_token());
  }
}

TEST_F(Manager, TheThreeAssignmentHostClientsHoldThreeConnections) {
  NetworkManager manager;
  // re_init builds the four clients that need no token. The authenticated one has to be created
  // separately, with its token.
  run(manager.re_init());
  ASSERT_TRUE(run(manager.create_authenticated_client("t")));
  ASSERT_TRUE(manager.unauthenticated_client() && manager.intserver_client() && manager.event_client() &&
              manager.lockdown_client());
  ASSERT_TRUE(run(manager.query_authenticated_client(CheckDeprecationRequest{}, check)));
  ASSERT_TRUE(
      run(manager.unauthenticated_client()->client.check_deprecation(CheckDeprecationRequest{}, asio::use_awaitable)));
  ASSERT_TRUE(run(manager.intserver_client()->client.ping(PingRequest{}, asio::use_awaitable)));
  std::set<std::string> peers;
  for (const auto& call : backend->calls()) peers.insert(call.peer);
  // gRPC lets channels with the same target and arguments share one connection by default. Three
  // peer addresses for three calls show that these clients do not share.
  EXPECT_EQ(peers.size(), 3U);
}

TEST_F(Manager, ARegionSwitchDropsAnAuthenticatedClientOfTheOldBackendAndKeepsTheToken) {
  NetworkManager manager;
  ASSERT_TRUE(run(manager.create_authenticated_client("t")));
  ScopedCapture capture;
  {
    EnvironmentOverride unreachable("ASSIGNMENT_GRPC_SERVER_URI", "https://127.0.0.1:1");
    // The assignment host is unreachable during the switch, so the authenticated client cannot be
    // rebuilt. Keeping the old one would send calls to the previous region's backend, so its slot
    // must end up empty.
    run(manager.re_init_with_region(Region::Us));
  }
  EXPECT_EQ(manager.region(), Region::Us);
  EXPECT_FALSE(manager.authenticated_client());
  // The token outlives its client, which is what lets the plain re_init below bring the client
  // back without a new create call.
  EXPECT_EQ(manager.access_token(), "t");
  EXPECT_FALSE(manager.unauthenticated_client());
  EXPECT_TRUE(manager.event_client());
  EXPECT_EQ(messages(capture, tracing::Level::error).back(),
            "Failed to recreate authenticated client: Failed to connect to channel");

  // The override's end cleared the variable and did not restore the fixture's value, so the
  // environment has to be pointed at the backend again before the rebuild.
  backend->point_environment_here();
  run(manager.re_init());
  EXPECT_TRUE(manager.authenticated_client());
  ASSERT_TRUE(run(manager.query_authenticated_client(CheckDeprecationRequest{}, check)));
  EXPECT_EQ(backend->calls(kCheckDeprecationPath).back().metadata.find("authorization")->second, "Bearer t");
}

TEST_F(Manager, AFailedRebuildForTheSameBackendKeepsTheClient) {
  NetworkManager manager;
  ASSERT_TRUE(run(manager.create_authenticated_client("first")));
  const auto first = manager.authenticated_client();
  // With the roots file missing, new channels fail at their TLS setup while URI and region stay
  // the same. The existing authenticated client still belongs to the right backend and may stay.
  EnvironmentOverride no_roots("SSL_CERT_FILE", "/nonexistent/roots.pem");
  run(manager.re_init());
  EXPECT_EQ(manager.authenticated_client(), first);
  // Keeping the old client is special to the authenticated slot; a failed rebuild empties this
  // one.
  EXPECT_FALSE(manager.intserver_client());
  auto second = run(manager.create_authenticated_client("second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to configure TLS");
  // Client and token change together or not at all: had "second" been stored beside the first
  // client, the token reported would not be the one its calls carry.
  EXPECT_EQ(manager.authenticated_client(), first);
  EXPECT_EQ(manager.access_token(), "first");
}

// While the backend is out of reach, the ping rebuilds every client twice in a row. A rebuild
// within a second of a failed connection fails the same way, and says so, without connecting again.
TEST_F(Manager, ARebuildRightAfterAFailedConnectionDoesNotConnectAgain) {
  auto relay = fake_backend::Relay::start(backend->port());
  ASSERT_TRUE(relay) << relay.error();
  EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", (*relay)->uri());
  EnvironmentOverride event("EVENT_GRPC_SERVER_URI", (*relay)->uri());
  EnvironmentOverride lockdown("LOCKDOWN_GRPC_SERVER_URI", (*relay)->uri());
  // The relay stays up and counts connections while nothing behind it answers, so attempts are
  // visible although they fail.
  backend->stop();
  NetworkManager manager;
  manager.set_timing(manual_timing());
  ScopedCapture capture;
  const std::string failed = ": Failed to connect to channel";
  // Listed in alphabetical order, because failures() sorts what it finds and the comparison then
  // does not depend on which client failed first.
  const std::vector<std::string> four_failures{
      "Failed to create event client channel" + failed, "Failed to create intserver client channel" + failed,
      "Failed to create lockdown client channel" + failed, "Failed to create unauthenticated client channel" + failed};
  const auto failures = [&] {
    auto found = messages(capture, tracing::Level::error);
    std::sort(found.begin(), found.end());
    return found;
  };

  // Each client connects once; gRPC itself tries a failed connection again after its first
  // back-off (a second from the attempt's start), which a busy machine can reach before the thread
  // that waits for the connection wakes and drops the channel.
  run(manager.re_init());
  const std::size_t tried = (*relay)->connections();
  EXPECT_GE(tried, 4U);
  // One millisecond short of the limit, the remembered failure still counts.
  clock.advance(kFailedConnectionMemory - std::chrono::milliseconds(1));
  run(manager.re_init());
  EXPECT_EQ((*relay)->connections(), tried) << "rebuilt within a second of the failed connections";
  EXPECT_EQ(failures(), four_failures) << "each failure is logged once and counted while it repeats";
  EXPECT_FALSE(manager.unauthenticated_client() || manager.intserver_client() || manager.event_client() ||
               manager.lockdown_client());

  ASSERT_TRUE(backend->restart());
  // This last millisecond brings the clock to exactly kFailedConnectionMemory after the failures,
  // where the memory no longer applies: the limit itself is already outside the window.
  clock.advance(std::chrono::milliseconds(1));
  run(manager.re_init());
  // One new connection for each of the four clients, counted from the earlier total because that
  // total may be above four.
  EXPECT_EQ((*relay)->connections(), tried + 4);
  EXPECT_TRUE(manager.unauthenticated_client() && manager.intserver_client() && manager.event_client() &&
              manager.lockdown_client());
}

// A rebuild ends the clients whatever their calls are doing. Here the calls' deadlines have passed
// on a connection gone silent, one call begun by the backend and one whose 24 MB never left, so
// their outcomes have come and the runtime that awaited them has ended, while gRPC still holds the
// second call: it ends that call only once the connection closes, and then tries to connect again
// until the channels go with the calls.
TEST_F(Manager, ClientsEndWhileTheirCallsAreInFlight) {
  auto relay = fake_backend::Relay::start(backend->port());
  ASSERT_TRUE(relay) << relay.error();
  EnvironmentOverride assignment("ASSIGNMENT_GRPC_SERVER_URI", (*relay)->uri());
  EnvironmentOverride event("EVENT_GRPC_SERVER_URI", (*relay)->uri());
  backend->script(kPingPath, {Reply::never()});
  backend->script(kStreamClientLogPath, {Reply::never()});
  // Weak pointers let the test see when the channels are destroyed without keeping them alive
  // itself.
  std::vector<std::weak_ptr<grpc::Channel>> channels;
  {
    // Declared before the manager, so the manager is destroyed first at the end of the block and
    // the runtime after it, all before the relay closes its connections.
    runtime::Runtime calls_runtime{2};
    NetworkManager manager;
    calls_runtime.block_on(manager.re_init());
    ASSERT_TRUE(manager.intserver_client() && manager.event_client());
    channels = {manager.intserver_client()->client.channel(), manager.event_client()->client.channel()};
    // Copies of the manager's clients whose calls end soon, as every call ends at its deadline.
    const auto soon = [](grpc::ClientContext& context) {
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    };
    const IntServerServiceClient ping(channels[0].lock(), soon);
    const EventServiceClient events(channels[1].lock(), soon);
    // The client is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures live in the lambda object, which is gone once this
    // statement ends.
    auto pinged = calls_runtime.spawn([](IntServerServiceClient client) -> asio::awaitable<std::string> {
      const PingRequest request;
      co_return failure_text(co_await client.ping(request, asio::use_awaitable));
    }(ping));
    // The ping must have reached the backend before the relay goes silent, or it would be a second
    // unsent call and not one already begun.
    ASSERT_TRUE(backend->wait_for_opened_calls(1)) << "the backend did not begin the ping";
    (*relay)->go_silent();
    auto streamed = calls_runtime.spawn([](EventServiceClient client) -> asio::awaitable<std::string> {
      std::vector<StreamClientLogRequest> batch(400);
      // 400 requests of 60,000 bytes make the 24 MB that cannot all leave over the silent
      // connection.
      for (auto& request : batch) request.mutable_entry()->set_message(std::string(60'000, 'x'));
      co_return failure_text(co_await client.stream_client_log(batch, asio::use_awaitable));
    }(events));
    {
      // Both hosts now refuse connections, so the rebuild leaves these slots empty and the manager
      // gives up its clients while their calls are still open.
      EnvironmentOverride refused("EVENT_GRPC_SERVER_URI", "https://127.0.0.1:1");
      EnvironmentOverride refused_too("ASSIGNMENT_GRPC_SERVER_URI", "https://127.0.0.1:1");
      calls_runtime.block_on(manager.re_init());
    }
    EXPECT_FALSE(manager.intserver_client() || manager.event_client());
    // A passed deadline is reported with the code Cancelled and this message, not as gRPC's
    // DeadlineExceeded.
    const std::string timed_out =
        R"(status: Cancelled, message: "Timeout expired", details: [], metadata: MetadataMap { headers: {} })";
    EXPECT_EQ(calls_runtime.block_on(std::move(pinged)), timed_out);
    EXPECT_EQ(calls_runtime.block_on(std::move(streamed)), timed_out);
  }
  relay->reset();
  const auto limit = std::chrono::steady_clock::now() + test_files::wait_limit();
  // The channels go on gRPC's own threads, with nothing here to await, so the test polls and fails
  // at the limit instead of hanging.
  while (!std::ranges::all_of(channels, [](const auto& channel) { return channel.expired(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "gRPC kept the calls and their channels";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(Manager, WithoutATokenAQueryReinitialisesAndFindsNoClient) {
  NetworkManager manager;
  ScopedCapture capture;
  // The empty slot makes the query rebuild the manager once, but without a token the rebuild has
  // no authenticated client to make. The query then ends with a status of its own, and no call
  // reaches the backend.
  auto outcome = run(manager.query_authenticated_client(CheckDeprecationRequest{}, check));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(
      status_text(outcome.error()),
      R"(status: Unavailable, message: "no client available", details: [], metadata: MetadataMap { headers: {} })");
  EXPECT_TRUE(manager.event_client());  // the re-initialisation built the others
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_EQ(messages(capture, tracing::Level::info),
            (std::vector<std::string>{"client is none, reinitializing manager..."}));
  EXPECT_EQ(messages(capture, tracing::Level::warn), (std::vector<std::string>{"request failed"}));
  // The error event has an empty message; its status is carried in a field, so one event is still
  // expected here.
  EXPECT_EQ(messages(capture, tracing::Level::error), (std::vector<std::string>{""}));
  for (const auto& event : capture.events()) {
    if (event.target == kManagerTarget && event.level != tracing::Level::info) {
      EXPECT_EQ(event.span_names(), std::vector<std::string>{"query_authenticated_client"});
    }
  }
}

TEST_F(Manager, AQueryRetriesTransientFailuresWithinItsBudget) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::string outcome;
    bool request_failed;
  };
  // Twenty replies are more than the largest expected count, so an attempt too many would still be
  // answered and would show in the count.
  const auto repeated = [](Reply reply) { return std::vector<Reply>(20, reply); };
  // UNAVAILABLE is retried, and so is UNKNOWN when its message contains "transport error" in
  // exactly that case. CANCELLED is not retried yet still logs the "request failed" warning, so
  // request_failed does not follow from the number of attempts. Eight attempts are the first call
  // and seven retries.
  const std::vector<Case> cases = {
      {"unavailable throughout", repeated(Reply::status(grpc::StatusCode::UNAVAILABLE, "down")), 8,
       R"(status: Unavailable, message: "down", details: [], metadata: MetadataMap { headers: {} })", true},
      {"transport error", repeated(Reply::status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error")),
       8,
       R"(status: Unknown, message: "Service was not ready: transport error", details: [], metadata: MetadataMap { headers: {} })",
       true},
      {"other capitalisation", repeated(Reply::status(grpc::StatusCode::UNKNOWN, "Transport error")), 1,
       R"(status: Unknown, message: "Transport error", details: [], metadata: MetadataMap { headers: {} })", false},
      {"cancelled", repeated(Reply::status(grpc::StatusCode::CANCELLED, "gone")), 1,
       R"(status: Cancelled, message: "gone", details: [], metadata: MetadataMap { headers: {} })", true},
      {"permission denied", repeated(Reply::status(grpc::StatusCode::PERMISSION_DENIED, "no")), 1,
       R"(status: PermissionDenied, message: "no", details: [], metadata: MetadataMap { headers: {} })", false},
      {"unavailable, then an answer",
       {Reply::status(grpc::StatusCode::UNAVAILABLE, "down"), Reply::raw("\x08\x01")},
       2,
       "ok",
       false},
  };
  for (const auto& c : cases) {
    // Each case gets its own backend, so scripted replies and recorded calls do not carry over.
    // The environment must point to it before the manager builds its client.
    auto fresh = FakeBackend::start();
    ASSERT_TRUE(fresh);
    backend = std::move(*fresh);
    backend->point_environment_here();
    backend->script(kCheckDeprecationPath, c.replies);
    NetworkManager manager;
    manager.set_timing(manual_timing());
    ASSERT_TRUE(run(manager.create_authenticated_client("t")));
    ScopedCapture capture;
    // The query runs as a task of its own because drive has to move the manual clock while the
    // query waits between attempts.
    auto outcome = drive(rt, clock, rt.spawn(manager.query_authenticated_client(CheckDeprecationRequest{}, check)),
                         half_interval_waits(std::chrono::seconds(60)));
    // This only says that the task ended; the result of the call is the inner value, compared
    // below.
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(backend->calls(kCheckDeprecationPath).size(), c.attempts) << c.name;
    EXPECT_EQ(failure_text(*outcome), c.outcome) << c.name;
    EXPECT_EQ(messages(capture, tracing::Level::warn).size(), c.request_failed ? 1U : 0U) << c.name;
    EXPECT_EQ(messages(capture, tracing::Level::error).size(), c.outcome == "ok" ? 0U : 1U) << c.name;
  }
}

TEST_F(Manager, TheDebugFormHidesTheToken) {
  NetworkManager manager;
  ASSERT_TRUE(run(manager.create_authenticated_client("secret-token")));
  const std::string debug = manager.debug();
  EXPECT_EQ(debug.find("secret"), std::string::npos);
  // The token is replaced by its length: "secret-token" has 12 characters.
  EXPECT_NE(debug.find("access_token: Some(<redacted, 12 bytes>)"), std::string::npos) << debug;
}

TEST_F(Manager, TheStaticManagerIsCreatedOnceForConcurrentCallers) {
  std::vector<runtime::JoinHandle<ManagerHandle>> handles;
  // The tasks and the call below compete for the first creation; each must come back with the same
  // pointer.
  for (int i = 0; i < 16; ++i) handles.push_back(rt.spawn(static_manager()));
  const ManagerHandle first = run(static_manager());
  for (auto& handle : handles) {
    auto joined = run(handle.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->get(), first.get());
  }
  // The values are copied into a tuple inside the callback, so the manager itself is not used
  // after the call. They show a manager that is already initialised, with its default region and
  // no token.
  const auto [region, token, intserver] = run(with_static_manager([](NetworkManager& manager) {
    return std::tuple(manager.region(), manager.access_token(), static_cast<bool>(manager.intserver_client()));
  }));
  EXPECT_EQ(region, Region::Eu);
  EXPECT_FALSE(token);
  EXPECT_TRUE(intserver);
}

// Batches of one entry each, whose entry index names the batch.
std::vector<LogBatch> numbered_batches(std::size_t count) {
  std::vector<LogBatch> batches(count);
  for (std::size_t i = 0; i < count; ++i) batches[i].emplace_back().mutable_entry()->set_index(static_cast<long>(i));
  return batches;
}

class Batches : public BackendTest {
 protected:
  // A manager of the test's own behind its mutex, initialised as the process-wide one is.
  ManagerHandle built_manager(std::optional<QueryTiming> timing = std::nullopt) {
    // The lock is held only inside the coroutine, so the handle is returned unlocked and the test
    // can take the mutex itself.
    auto shared = std::make_shared<SharedNetworkManager>();
    rt.block_on([](ManagerHandle shared, std::optional<QueryTiming> timing) -> asio::awaitable<void> {
      auto manager = co_await shared->lock();
      // Set before re_init, so the first connections already use the given timing.
      if (timing) manager->set_timing(*timing);
      co_await manager->re_init();
    }(shared, timing));
    return shared;
  }
};

// The batches go out on copies of the event client: the manager's mutex is free while they run,
// so no other user of the backend waits for them.
TEST_F(Batches, EightRunAtOnceAndOutcomesComeInInputOrder) {
  // The first eight replies are held, which keeps their calls open until release(); the ninth is
  // answered at once, but its call cannot start before a place is free.
  std::vector<Reply> replies;
  for (int k = 0; k < 8; ++k) replies.push_back(Reply::status(grpc::StatusCode::NOT_FOUND, std::to_string(k)).held());
  replies.push_back(Reply::status(grpc::StatusCode::NOT_FOUND, "8"));
  backend->script(kStreamClientLogPath, replies);
  const ManagerHandle shared = built_manager();
  auto task = rt.spawn(batch_query_event_client(shared, numbered_batches(9), NetworkManager::stream_batch));
  ASSERT_TRUE(backend->wait_for_calls(8));
  EXPECT_EQ(backend->open_calls(), 8U);
  EXPECT_EQ(backend->calls().size(), 8U);  // the ninth waits for a free place
  // The calls cannot end before release(), so a mutex held for their duration would never come
  // free. The timeout turns that hang into a failure.
  EXPECT_TRUE(rt.block_on(runtime::timeout(std::chrono::seconds(10), shared->lock())))
      << "the manager's mutex is held while the batches run";
  backend->release();
  auto outcomes = run(task.join());
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 9U);
  EXPECT_EQ(backend->peak_open_calls(), 8U);
  // The k-th call received reply k; batch i's outcome is the reply of the call that carried it.
  const auto calls = backend->calls(kStreamClientLogPath);
  // Calls may arrive in another order than the batches were given. If batch 3 arrives first, it
  // receives reply 0, and outcome 3 must then read "0"; the entry index in the recorded request
  // links the two.
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto index = static_cast<std::size_t>(calls[k].decoded<StreamClientLogRequest>().at(0).entry().index());
    ASSERT_FALSE((*outcomes)[index]);
    EXPECT_EQ((*outcomes)[index].error().error_message(), std::to_string(k)) << "batch " << index;
  }
}

TEST_F(Batches, AnEmptySlotGivesOneOutcomeAndNoBatchesGiveNone) {
  EXPECT_TRUE(run(batch_query_event_client(built_manager(), {}, NetworkManager::stream_batch)).empty());
  // Must precede built_manager, whose re_init then leaves the event slot empty.
  EnvironmentOverride event("EVENT_GRPC_SERVER_URI", "https://127.0.0.1:1");
  const ManagerHandle shared = built_manager();
  // Without a client the number of batches does not matter: none or three give the same single
  // outcome. Callers may therefore match outcomes to batches by index only when a client was
  // there.
  for (const std::size_t count : {0U, 3U}) {
    auto outcomes = run(batch_query_event_client(shared, numbered_batches(count), NetworkManager::stream_batch));
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].error().error_message(), "no client available");
  }
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(Batches, EachBatchRetriesOnItsOwnWithinFiveSeconds) {
  struct Case {
    Reply reply;
    std::size_t attempts;
  };
  // Seven attempts are the first call and six retries, one fewer than a query makes in its longer
  // budget. INVALID_ARGUMENT is final after the first.
  for (const auto& c : {Case{Reply::status(grpc::StatusCode::UNAVAILABLE, "down"), 7},
                        Case{Reply::status(grpc::StatusCode::INVALID_ARGUMENT, "bad"), 1}}) {
    auto fresh = FakeBackend::start();
    ASSERT_TRUE(fresh);
    backend = std::move(*fresh);
    backend->point_environment_here();
    backend->script(kStreamClientLogPath, std::vector<Reply>(20, c.reply));
    const ManagerHandle shared = built_manager(manual_timing());
    // The waits pass on the manual clock, so the five seconds cost no real time and the number of
    // attempts does not vary.
    auto outcomes = drive(rt, clock,
                          rt.spawn(batch_query_event_client(shared, numbered_batches(1), NetworkManager::stream_batch)),
                          half_interval_waits(std::chrono::seconds(2)));
    ASSERT_TRUE(outcomes);
    ASSERT_EQ(outcomes->size(), 1U);
    // The task itself succeeded, as checked above; the failure belongs to the one batch and is
    // reported in its own outcome.
    EXPECT_FALSE((*outcomes)[0]);
    EXPECT_EQ(backend->calls(kStreamClientLogPath).size(), c.attempts) << c.reply.status_message;
  }
}

}  // namespace
}  // namespace vk::grpc_client::testing
