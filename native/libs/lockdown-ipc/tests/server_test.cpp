#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>

#include "runtime/channel.h"
#include "outside_peer.h"
#include "support.h"
#include "test-files/process_resources.h"

namespace vk::lockdown_ipc {
namespace {

using namespace std::chrono_literals;
using test_files::DescriptorLimit;
using test_files::resident_bytes;
constexpr std::string_view kServer = "lockdown_ipc::server";

asio::awaitable<IpcOutcome> connect_and_send(std::string endpoint, IpcRequest request) {
  auto client = co_await IpcClient::connect(endpoint);
  if (!client) co_return std::unexpected(client.error());
  co_return co_await client->send_request(request);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

using ServerTest = IpcTest;

TEST_F(ServerTest, ServesFromAPrivateSocketAndAnswersSuccessWithoutAHandler) {
  IpcServer server("lockdown_notify_ipc");
  auto task = serve(server);
  EXPECT_EQ(show(run(connect_and_send("lockdown_notify_ipc", IpcRequest::Ping{}))), "Success:");
  EXPECT_EQ(mode_of(temp() / "run"), 0700u);
  EXPECT_EQ(mode_of(temp() / "run" / "lockdown_notify_ipc.sock"), 0600u);
  const auto lines = logged(kServer);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO IPC server listening endpoint=lockdown_notify_ipc");
  EXPECT_EQ(lines[1], "DEBUG Unix socket client connected");
  EXPECT_EQ(lines[2], "DEBUG Received request request=Ping");
}

TEST_F(ServerTest, PassesHandlerRepliesOnAndKeepsTheConnectionAfterAHandlerError) {
  IpcServer server("lite");
  server.register_handler(handler([](IpcRequest request) -> asio::awaitable<Reply> {
    if (std::holds_alternative<IpcRequest::Abort>(request.value())) co_return IpcReply::error();
    if (std::holds_alternative<IpcRequest::RollbackOperations>(request.value())) {
      co_return std::unexpected(IpcError::request_handling("T"));
    }
    co_return IpcReply::success("pong");
  }));
  auto task = serve(server);
  const auto replies = run([]() -> asio::awaitable<std::vector<IpcOutcome>> {
    auto client = co_await IpcClient::connect("lite");
    std::vector<IpcOutcome> replies;
    replies.push_back(co_await client->send_request(IpcRequest::Ping{}));
    replies.push_back(co_await client->abort("r"));
    replies.push_back(co_await client->rollback_operations());
    replies.push_back(co_await client->send_request(IpcRequest::Ping{}));
    co_return replies;
  }());
  std::vector<std::string> shown;
  for (const auto& reply : replies) shown.push_back(show(reply));
  EXPECT_EQ(shown, (std::vector<std::string>{"Success:pong",
                                             "Error:", "Error:Operation handling error: Request handling error: T",
                                             "Success:pong"}));
  EXPECT_EQ(std::ranges::count(logged(kServer), "WARN Handler error e=Request handling error: T"), 1);
  EXPECT_EQ(std::ranges::count(logged(kServer), "DEBUG Unix socket client connected"), 1);
}

TEST_F(ServerTest, AnswersOrDropsMalformedInputOnTheWire) {
  struct Case {
    std::string sent;
    std::string received;  // everything until the server closed the connection
    std::string logged;
  };
  const Case cases[] = {
      {frame("Pong:"), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: Pong:"},
      {frame("RunOperation:{"), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: EOF while parsing an object at line 1 column 1"},
      {frame("", MAX_PAYLOAD_LENGTH + 1), "",
       "ERROR Error reading from client e=Deserialization error: Request too large"},
      {frame("Ping:") + frame("Ping:") + frame("x"),
       frame("Success:") + frame("Success:") + frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: x"},
      {frame("Ping:").substr(0, 2), "", "DEBUG Client disconnected gracefully"},
      // A peer sending bad frames without end is answered and logged once: its connection ends.
      {frame("x") + frame("x") + frame("x"), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: x"},
      // What the peer sent is logged cut short.
      {frame(std::string(5000, 'x')), frame("Error:Invalid request format"),
       "ERROR Bad request format e=Deserialization error: Invalid IPC request format: " + std::string(973, 'x') +
           "… (5051 bytes)"},
  };
  IpcServerConfig config("raw");
  config.log_interval = {};  // every case logged in full
  IpcServer server(config);
  auto task = serve(server);
  for (const Case& c : cases) {
    capture.clear();
    RawPeer peer(socket_path("raw"));
    peer.send(c.sent);
    peer.finish_sending();
    EXPECT_EQ(peer.read_to_end(), c.received);
    await_logged(kServer, c.logged);
    EXPECT_EQ(std::ranges::count_if(logged(kServer), [](const auto& line) { return line.starts_with("ERROR"); }),
              c.logged.starts_with("ERROR") ? 1 : 0);
  }
}

// Peers that send bad requests without end leave one line of each kind, then, once the interval is
// over, the last of each kind with the count of those held back, and the next of them in full.
TEST_F(ServerTest, MalformedInputIsLoggedOnceAKindAndThenCounted) {
  runtime::ManualClock clock;
  IpcServerConfig config("flood");
  config.clock = &clock;
  IpcServer server(config);
  auto task = serve(server);
  auto flood = [&](int connections) {
    for (int i = 0; i < connections; ++i) {
      RawPeer malformed(socket_path("flood"));
      malformed.send(frame("x"));
      malformed.finish_sending();
      ASSERT_EQ(malformed.read_to_end(), frame("Error:Invalid request format"));
      RawPeer oversized(socket_path("flood"));
      oversized.send(frame("", MAX_PAYLOAD_LENGTH + 1));
      oversized.finish_sending();
      ASSERT_EQ(oversized.read_to_end(), "");
    }
  };
  auto errors = [&] {
    std::vector<std::string> lines;
    std::ranges::copy_if(logged(kServer), std::back_inserter(lines),
                         [](const auto& line) { return line.starts_with("ERROR"); });
    return lines;
  };
  flood(500);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"ERROR Bad request format e=Deserialization error: Invalid IPC request format: x",
                                      "ERROR Error reading from client e=Deserialization error: Request too large"}));
  clock.advance(config.log_interval);
  flood(1);
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"ERROR Bad request format e=Deserialization error: Invalid IPC request format: x",
                                      "ERROR Error reading from client e=Deserialization error: Request too large",
                                      "ERROR Bad request format e=Deserialization error: Invalid IPC request format: x "
                                      "repeated=499",
                                      "ERROR Error reading from client e=Deserialization error: Request too large "
                                      "repeated=499",
                                      "ERROR Bad request format e=Deserialization error: Invalid IPC request format: x",
                                      "ERROR Error reading from client e=Deserialization error: Request too large"}));
}

// What else a local program can cause without end, each kind many times over: one line apiece.
TEST_F(ServerTest, FailingHandlersVanishingPeersAndIdleConnectionsAreLoggedOnceAKind) {
  constexpr int kTimes = 200;
  runtime::ManualClock clock;
  IpcServerConfig config("flood");
  config.clock = &clock;
  config.read_timeout = 2min;  // one step of the clock takes an idle connection past its limit
  auto releases = runtime::channel<int>(kTimes);
  auto& release = releases.first;
  IpcServer server(config);
  server.register_handler(handler([&released = releases.second](IpcRequest request) -> asio::awaitable<Reply> {
    if (std::holds_alternative<IpcRequest::Abort>(request.value()))
      co_return std::unexpected(IpcError::request_handling(std::string(10'000, 'e')));
    co_await released.recv();  // a Ping is answered once the test says so
    co_return IpcReply::success();
  }));
  auto task = serve(server);
  auto lines = [&](std::string_view start) {
    return std::ranges::count_if(logged(kServer), [&](const std::string& line) { return line.starts_with(start); });
  };

  RawPeer failing(socket_path("flood"));
  const std::string abort = frame(IpcRequest(IpcRequest::Abort{"r"}).serialize().value());
  for (int i = 0; i < kTimes; ++i) {
    failing.send(abort);
    ASSERT_TRUE(failing.read_frame().starts_with("Error:Operation handling error: ")) << i;
  }
  EXPECT_EQ(lines("WARN Handler error"), 1);
  const std::string clipped_error = "WARN Handler error e=Request handling error: " + std::string(1024 - 24, 'e') +
                                    "… (10024 bytes)";
  EXPECT_EQ(lines(clipped_error), 1) << "the handler's long text is cut";

  for (int i = 0; i < kTimes; ++i) {
    RawPeer gone(socket_path("flood"));
    gone.send(frame("Ping:"));
    gone.await_read_by_peer();
    gone.stop_receiving();
    ASSERT_TRUE(release.try_send(i));
    ASSERT_TRUE(gone.hung_up_within(30s)) << "the server kept connection " << i;
  }
  EXPECT_EQ(lines("ERROR Failed to send response"), 1);

  std::vector<RawPeer> idle;
  for (int i = 0; i < kTimes; ++i) idle.emplace_back(socket_path("flood"));
  clock.wait_for_sleepers(kTimes + 1);  // and the connection of the failing requests
  clock.advance(config.read_timeout);
  for (auto& peer : idle) EXPECT_TRUE(peer.hung_up_within(30s)) << "an idle connection stayed open";
  EXPECT_EQ(lines("INFO Client connection idle timeout reached"), 1);
  runtime.shutdown();  // connections may still wait on the clock, which goes first
}

TEST_F(ServerTest, ConnectionsTakeTheHandlerRegisteredWhenTheyAreAccepted) {
  IpcServer server("late");
  auto task = serve(server);
  auto early = run(IpcClient::connect("late"));
  ASSERT_TRUE(early);
  EXPECT_EQ(show(run(early->send_request(IpcRequest::Ping{}))), "Success:");
  server.register_handler(handler([](IpcRequest) -> asio::awaitable<Reply> { co_return IpcReply::success("late"); }));
  EXPECT_EQ(show(run(connect_and_send("late", IpcRequest::Ping{}))), "Success:late");
  EXPECT_EQ(show(run(early->send_request(IpcRequest::Ping{}))), "Success:");
}

TEST_F(ServerTest, TimeLimitsPassOnTheRealClock) {
  IpcServerConfig config("real");
  config.read_timeout = 5ms;
  config.idle_timeout = 20ms;
  IpcServer server(config);
  auto task = serve(server);
  // Many exchanges move the limit on; none of them is cut short.
  auto client = run(IpcClient::connect("real"));
  ASSERT_TRUE(client);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(show(run(client->send_request(IpcRequest::Ping{}))), "Success:");
  RawPeer silent(socket_path("real"));
  RawPeer stalled(socket_path("real"));
  stalled.send(frame("Ping:").substr(0, 2));
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(stalled.read_to_end(), "");
  await_logged(kServer, "INFO Client connection idle timeout reached");
  await_logged(kServer, "DEBUG Read timed out inside a frame, closing the connection");
}

TEST_F(ServerTest, AnnouncedFramesCostNoMemoryAndHoldUpNoOne) {
  constexpr int kConnections = 1000;
  DescriptorLimit enough(8 * kConnections);
  IpcServer server("crowded");
  auto task = serve(server);
  EXPECT_EQ(show(run(connect_and_send("crowded", IpcRequest::Ping{}))), "Success:");
  const std::size_t idle = resident_bytes();

  std::vector<RawPeer> peers;
  peers.reserve(kConnections + 1);
  peers.emplace_back(socket_path("crowded"));  // connected and silent
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back(socket_path("crowded"));
    peers.back().send(frame("", MAX_PAYLOAD_LENGTH).substr(0, 4));  // a 1 MiB frame that never comes
  }
  for (auto& peer : peers) peer.await_read_by_peer();
  const std::size_t crowded = resident_bytes();
  // A buffer per announced frame would take 1 GiB.
  EXPECT_LT(crowded, idle + test_files::kCrowdedConnectionsAllowance) << "idle " << idle << ", crowded " << crowded;
  EXPECT_EQ(show(run(connect_and_send("crowded", IpcRequest::Ping{}))), "Success:");
}

TEST_F(ServerTest, ConnectionsOverTheLimitWaitForRoom) {
  IpcServerConfig config("limited");
  config.max_connections = 2;
  IpcServer server(config);
  auto task = serve(server);
  std::optional<RawPeer> first(std::in_place, socket_path("limited"));
  RawPeer second(socket_path("limited"));
  await_logged(kServer, "WARN Connection limit reached, new connections wait max_connections=2");
  RawPeer third(socket_path("limited"));
  third.send(frame("Ping:"));
  first.reset();
  EXPECT_EQ(third.read_frame(), "Success:");
  EXPECT_EQ(
      std::ranges::count(logged(kServer), "WARN Connection limit reached, new connections wait max_connections=2"), 1);
}

TEST_F(ServerTest, PausesAcceptingWhileDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open descriptors (a pipe to test whether memory is readable), so
  // in a process without any left they report valid objects as invalid.
  GTEST_SKIP() << "takes every descriptor, which the sanitizers need";
#endif
  runtime::ManualClock clock;
  IpcServerConfig config("starved");
  config.clock = &clock;
  IpcServer server(config);
  auto task = serve(server);
  const std::string expected_log = "DEBUG Unix socket accept error: " + IoError::from_os(EMFILE).message();
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM, 0);
  {
    DescriptorLimit small(256);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(waiting)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path("starved").copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The accept loop fails, says so once and waits on the clock instead of trying again at once.
    for (int retry = 0; retry < 5; ++retry) {
      clock.wait_for_sleepers(1);
      clock.advance(2s);
    }
    clock.wait_for_sleepers(1);
    EXPECT_EQ(std::ranges::count(logged(kServer), expected_log), 1);
    EXPECT_EQ(std::ranges::count(logged(kServer), "DEBUG Unix socket client connected"), 0);
    for (int fd : taken) ::close(fd);
  }
  clock.advance(2s);
  const std::string ping = frame("Ping:");
  ASSERT_EQ(::write(waiting, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  RawPeer peer{asio::local::stream_protocol::socket(blocking_io(), asio::local::stream_protocol(), waiting)};
  EXPECT_EQ(peer.read_frame(), "Success:");
  EXPECT_EQ(std::ranges::count(logged(kServer), expected_log), 1);
  runtime.shutdown();  // the connection still waits on the clock, which goes first
}

TEST_F(ServerTest, ClosesAnIdleConnectionAndOneStalledInsideAFrame) {
  runtime::ManualClock clock;
  IpcServerConfig config("idle");
  config.clock = &clock;
  IpcServer server(config);
  auto task = serve(server);

  // Silent: the read limits pass (15 s each) without closing until 60 s passed without a reply.
  RawPeer silent(socket_path("idle"));
  clock.wait_for_sleepers(1);
  clock.advance(45s);
  clock.wait_for_sleepers(1);
  EXPECT_EQ(std::ranges::count(logged(kServer), "INFO Client connection idle timeout reached"), 0);
  clock.advance(16s);
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(std::ranges::count(logged(kServer), "INFO Client connection idle timeout reached"), 1);

  // Stalled: two bytes of a length, then nothing; the stream would be out of step after them.
  RawPeer stalled(socket_path("idle"));
  stalled.send(frame("Ping:").substr(0, 2));
  stalled.await_read_by_peer();
  clock.wait_for_sleepers(1);
  clock.advance(15s);
  EXPECT_EQ(stalled.read_to_end(), "");
  EXPECT_EQ(std::ranges::count(logged(kServer), "DEBUG Read timed out inside a frame, closing the connection"), 1);
}

TEST_F(ServerTest, CallsTheHandlerFromSeveralConnectionsAtOnce) {
  constexpr int kConnections = 4;
  // Every call waits until all calls have begun: calls made one after another would never end.
  auto [started, watch] = runtime::watch(0);
  std::atomic<int> calls = 0;
  IpcServer server("parallel");
  server.register_handler(handler([&, watch = watch](IpcRequest) mutable -> asio::awaitable<Reply> {
    auto seen = watch;
    started.send(++calls);
    while (seen.borrow() < kConnections) co_await seen.changed();
    co_return IpcReply::success();
  }));
  auto task = serve(server);
  std::vector<runtime::JoinHandle<IpcOutcome>> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.push_back(runtime.spawn(connect_and_send("parallel", IpcRequest::Ping{})));
  for (auto& client : clients) EXPECT_EQ(show(*run(client.join())), "Success:");
}

// In a forked child of this process: connects to `path`, sends a ping and ends the child with 0
// when the server closed the connection without a reply, 1 when a reply came, 2 when it could not
// connect; a minute without either ends it by SIGALRM. Only calls that are safe in the child of a
// process with threads.
[[noreturn]] void ping_and_exit(const std::string& path, const std::string& ping) {
  ::alarm(60);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
  // A server that refused has closed the connection: the ping then fails as EPIPE instead of
  // ending the child by SIGPIPE, which nothing in it ignores.
  (void)::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
  char byte;
  ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);  // 0: closed (or reset) without a reply
}

// How a forked child ended: its exit status, or 128 + the signal that ended it.
int ending_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ServerTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  IpcServer server("guarded");
  auto task = serve(server);
  const std::string path = socket_path("guarded");
  const std::string ping = frame("Ping:");
  // The child connects with another effective user (what the peer check sees) while keeping
  // root's file system access, so that it gets through the private directory.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::seteuid(65534) != 0) ::_exit(3);
    ::setfsuid(0);
    ping_and_exit(path, ping);
  }
  EXPECT_EQ(ending_of(child), 0);
  EXPECT_EQ(std::ranges::count(logged(kServer), "WARN Refused a connection from another user peer_uid=65534"), 1);
  EXPECT_EQ(show(run(connect_and_send("guarded", IpcRequest::Ping{}))), "Success:");
}

// Every legitimate peer of the lockdown's endpoints is the application itself, and any program of
// the user runs as the user: a process of the same user is refused before anything of it is
// read, unless the server names it; this process is always served.
TEST_F(ServerTest, ServesThisProcessAndOnlyTheOtherProcessesItNames) {
  enum class Names { Nobody, TheChild, AnotherProcess };
  struct Case {
    std::string endpoint;
    Names names;
    bool served;
  };
  const Case cases[] = {
      {"unnamed", Names::Nobody, false},
      {"named", Names::TheChild, true},
      // Naming one process admits that one, not every other.
      {"other", Names::AnotherProcess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string path = socket_path(c.endpoint);
    const std::string ping = frame("Ping:");
    // The child waits until the server that names it (or not) listens.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);
      ping_and_exit(path, ping);
    }
    ::close(go[0]);
    IpcServerConfig config(c.endpoint);
    if (c.names == Names::TheChild) config.named_peers = {child};
    if (c.names == Names::AnotherProcess) config.named_peers = {::getppid()};
    IpcServer server(config);
    auto handled = std::make_shared<std::atomic<int>>(0);
    server.register_handler(handler([handled](IpcRequest) -> asio::awaitable<Reply> {
      ++*handled;
      co_return IpcReply::success();
    }));
    auto task = serve(server);
    ::close(go[1]);
    EXPECT_EQ(ending_of(child), c.served ? 1 : 0) << "1: answered, 0: closed unanswered";
    EXPECT_EQ(*handled, c.served ? 1 : 0);
    const std::string refused = "WARN Refused a connection from another process peer_pid=" + std::to_string(child);
    EXPECT_EQ(std::ranges::count(logged(kServer), refused), c.served ? 0 : 1);
    EXPECT_EQ(show(run(connect_and_send(c.endpoint, IpcRequest::Ping{}))), "Success:");
    server.stop_flag()->store(true);
    EXPECT_TRUE(run(task.join()).value());
  }
}

// No child process inherits an endpoint: neither its listening socket, which would accept this
// process's own clients, nor either end of a connection, which speaks for this process.
TEST_F(ServerTest, NoChildProcessInheritsTheSocketsOfAnEndpoint) {
  const auto before = test_files::sockets_a_child_inherits();
  IpcServer server("inherited");
  auto task = serve(server);
  auto client = run(IpcClient::connect("inherited"));
  ASSERT_TRUE(client) << client.error().message();
  // Answered: the server has accepted the connection too.
  EXPECT_EQ(show(run(client->send_request(IpcRequest::Ping{}))), "Success:");
  EXPECT_EQ(test_files::sockets_a_child_inherits(), before);
}

TEST_F(ServerTest, ASecondServerTakesTheEndpointOverWhileTheFirstKeepsItsConnections) {
  const auto answering = [](std::string name) {
    return handler([name](IpcRequest) -> asio::awaitable<Reply> { co_return IpcReply::success(name); });
  };
  IpcServer first("shared");
  first.register_handler(answering("first"));
  auto first_task = serve(first);
  auto early = run(IpcClient::connect("shared"));
  ASSERT_TRUE(early);

  IpcServer second("shared");
  second.register_handler(answering("second"));
  auto second_task = runtime.spawn(second.start());
  // New clients reach the second server once it has replaced the first one's socket.
  while (show(run(connect_and_send("shared", IpcRequest::Ping{}))) != "Success:second") std::this_thread::yield();
  EXPECT_EQ(show(run(early->send_request(IpcRequest::Ping{}))), "Success:first");
  // The first leaves the path to the second, a server of this same process, and does not take it
  // back.
  await_logged(kServer, "INFO Another server of this process took the endpoint over endpoint=shared");
  EXPECT_EQ(show(run(connect_and_send("shared", IpcRequest::Ping{}))), "Success:second");
  for (const auto& line : logged(kServer)) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// The server's path is taken from it while it serves: it says so once, binds a fresh private
// socket there that no child inherits, and new clients reach it again, while the connections it
// has go on.
TEST_F(ServerTest, TakesItsPathBackWhenItNoLongerLeadsToIt) {
  std::optional<RawListener> impostor;
  struct Case {
    std::string endpoint;
    std::function<void(const std::string& path)> take;
    std::string found;
  };
  const Case cases[] = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, "nothing"},
      {"renamed", [](const std::string& path) { std::filesystem::rename(path, path + ".old"); }, "nothing"},
      // Another program listens at the path, its connections refused on our renamed file.
      {"replaced",
       [&](const std::string& path) {
         std::filesystem::rename(path, path + ".old");
         impostor.emplace(path);
       },
       "another file"},
  };
  const auto sockets_before = test_files::sockets_a_child_inherits();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    capture.clear();
    const std::string path = socket_path(c.endpoint);
    const std::string answer = "Success:" + c.endpoint;
    IpcServer server(c.endpoint);
    server.register_handler(
        handler([name = c.endpoint](IpcRequest) -> asio::awaitable<Reply> { co_return IpcReply::success(name); }));
    auto task = serve(server);
    auto early = run(IpcClient::connect(c.endpoint));
    ASSERT_TRUE(early);
    EXPECT_EQ(show(run(early->send_request(IpcRequest::Ping{}))), answer);

    c.take(path);
    await_logged(kServer, "WARN Bound the endpoint's socket again endpoint=" + c.endpoint);
    EXPECT_EQ(std::ranges::count(logged(kServer),
                                 "ERROR The endpoint's socket no longer leads to this server endpoint=" + c.endpoint +
                                     " found=" + c.found),
              1);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(show(run(connect_and_send(c.endpoint, IpcRequest::Ping{}))), answer);
    EXPECT_EQ(show(run(early->send_request(IpcRequest::Ping{}))), answer);
    impostor.reset();  // the test's own, opened as any program would
    EXPECT_EQ(test_files::sockets_a_child_inherits(), sockets_before);
    task.abort();  // leaves the early connection open, as it is
    EXPECT_EQ(run(task.join()).error(), runtime::Error::Kind::Cancelled);
  }
}

// What blocks the path and is no socket is not removed: the server says once that it cannot bind
// there, and takes the path back once it is free.
TEST_F(ServerTest, TakesItsPathBackOnceWhatBlocksItIsGone) {
  IpcServer server("blocked");
  auto task = serve(server);
  const std::string path = socket_path("blocked");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  await_logged(kServer,
               "ERROR Cannot bind the endpoint's socket again e=" + IpcError(IoError::from_os(EADDRINUSE)).message());
  std::filesystem::remove(path);
  await_logged(kServer, "WARN Bound the endpoint's socket again endpoint=blocked");
  EXPECT_EQ(show(run(connect_and_send("blocked", IpcRequest::Ping{}))), "Success:");
  EXPECT_EQ(std::ranges::count_if(logged(kServer), [](const auto& line) { return line.starts_with("ERROR"); }), 2);
}

// Waits on the test's own thread, not on the runtime that a flood may hold, until `task` ended.
template <typename T>
bool ends_in_time(const runtime::JoinHandle<T>& task) {
  const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
  while (!task.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Other processes keep the backlog full: this process's own requests are still answered, and the
// server still stops by its flag.
TEST_F(ServerTest, AConnectionFloodHoldsUpNeitherOwnRequestsNorTheStop) {
  constexpr int kRequests = 20;
  IpcServer server("flooded");
  auto task = serve(server);
  ConnectionFlood flood(socket_path("flooded"), 8);
  const auto flooding = [&] {
    return std::ranges::any_of(logged(kServer), [](const std::string& line) {
      return line.starts_with("WARN Refused a connection from another process");
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
  while (!flooding()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connection of the flood arrived";
    std::this_thread::sleep_for(1ms);
  }
  // A connect may fail while the backlog is full; the client tries again, and its request is
  // answered once it got through.
  for (int i = 0; i < kRequests; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + test_files::wait_limit();
    for (;;) {
      auto request = runtime.spawn(connect_and_send("flooded", IpcRequest::Ping{}));
      ASSERT_TRUE(ends_in_time(request)) << "request " << i << " was not answered during the flood";
      const IpcOutcome reply = run(request.join()).value();
      if (reply) {
        EXPECT_EQ(show(reply), "Success:");
        break;
      }
      ASSERT_EQ(reply.error().kind(), IpcError::Kind::Io) << show(reply);
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "request " << i << " never got through: " << show(reply);
      std::this_thread::sleep_for(1ms);
    }
  }
  server.stop_flag()->store(true);
  ASSERT_TRUE(ends_in_time(task)) << "the server did not stop during the flood";
  EXPECT_TRUE(run(task.join()).value());
}

TEST_F(ServerTest, FailsToStartWhereNoSocketCanBeBound) {
  const std::string missing = (temp() / "missing" / "x.sock").string();
  std::filesystem::create_directories(temp() / "run");
  std::ofstream(temp() / "run" / "taken.sock") << "not a socket";
  const std::string too_long(200, 'x');
  const std::pair<std::string, std::optional<int>> cases[] = {
      {missing, ENOENT}, {"taken", EADDRINUSE}, {too_long, ENAMETOOLONG}};
  for (const auto& [endpoint, code] : cases) {
    capture.clear();
    IpcServer server(endpoint);
    const auto started = run(server.start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().cause()->os_code(), code) << endpoint;
    EXPECT_EQ(logged(kServer), std::vector<std::string>{"INFO IPC server listening endpoint=" + endpoint});
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(temp() / "run" / "taken.sock"));
}

TEST_F(ServerTest, StopsByItsFlagOnceItsConnectionsHaveEnded) {
  IpcServerConfig config("stopping");
  config.stop_check_period = 1ms;
  config.read_timeout = 1ms;
  IpcServer server(config);
  auto task = serve(server);
  RawPeer connected(socket_path("stopping"));
  server.stop_flag()->store(true);
  EXPECT_TRUE(run(task.join()).value());
  EXPECT_EQ(connected.read_to_end(), "");
  EXPECT_EQ(logged(kServer).back(), "INFO IPC server shut down gracefully endpoint=stopping");
}

TEST_F(ServerTest, CancellingTheServerClosesTheListenerButNotTheConnections) {
  IpcServer server("cancelled");
  auto task = serve(server);
  auto connected = run(IpcClient::connect("cancelled"));
  ASSERT_TRUE(connected);
  EXPECT_EQ(show(run(connected->send_request(IpcRequest::Ping{}))), "Success:");  // accepted and served
  task.abort();
  EXPECT_EQ(run(task.join()).error(), runtime::Error::Kind::Cancelled);
  EXPECT_EQ(run(IpcClient::create_connection("cancelled", {})).error().cause()->kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(show(run(connected->send_request(IpcRequest::Ping{}))), "Success:");
}

}  // namespace
}  // namespace vk::lockdown_ipc
