// Launch hand-overs to the single-instance guard under hostile local input: idle, slow, oversized
// and malformed hand-overs, an exhausted descriptor table, and more connections than it serves.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins.h"
#include "single_instance_fixture.h"
#include "test-files/process_resources.h"
#include "tracing/testing.h"

namespace vk::shell {
namespace {

using namespace std::chrono_literals;
using test_files::DescriptorLimit;
using test_files::resident_bytes;
using testing::generous;
using testing::SingleInstanceTest;

// Launches the first instance hears of, in arrival order.
struct Heard {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Launch> launches;

  std::function<void(Launch)> callback() {
    return [this](Launch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, generous, [&] { return launches.size() >= count; });
  }
};

bool logged(const tracing::testing::ScopedCapture& capture, std::string_view message) {
  for (const auto& event : capture.events())
    if (event.message == message) return true;
  return false;
}

bool wait_until_logged(const tracing::testing::ScopedCapture& capture, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + generous;
  while (!logged(capture, message)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sends `bytes` and reads the answer to its end.
std::string send_and_read(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

// Whether the guard has read everything sent on `fd` so far, waiting at most `limit`.
bool read_by_peer(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int queued = 1; ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
bool read_by_peer(int fd) { return read_by_peer(fd, generous); }

std::string framed(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + std::string(text);
}

// No child process inherits the guard's sockets: neither its listening socket, which would take
// later launches' hand-overs, nor a hand-over's connection that it is serving.
TEST_F(SingleInstanceTest, NoChildProcessInheritsTheGuardsSockets) {
  const auto before = test_files::sockets_a_child_inherits();
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback(), {.connection = 10min});
  ASSERT_TRUE(first && *first);
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // Half a length header, read by the guard: it has accepted the connection and waits for more.
  ASSERT_EQ(::send(fd, "\x10\0", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(read_by_peer(fd));
  const auto serving = test_files::sockets_a_child_inherits();
  ::close(fd);
  EXPECT_EQ(serving, before);
}

// Far more idle connections than the guard serves at once, none of them ever closed by the time
// limit: the waiting ones give way, and a later launch gets through at once.
TEST_F(SingleInstanceTest, IdleConnectionsHoldUpNoLaterLaunch) {
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback(), {.connection = 10min});
  ASSERT_TRUE(first && *first);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_raw());
  ASSERT_TRUE(std::ranges::none_of(idle, [](int fd) { return fd < 0; }));

  auto second = SingleInstance::acquire(dir_, {{"app", "--exam", "7"}, "/"}, nullptr, {.hand_over = generous});
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches[0].argv, (std::vector<std::string>{"app", "--exam", "7"}));
}

TEST_F(SingleInstanceTest, IdleAndSlowConnectionsAreClosedAtTheTimeLimit) {
  tracing::testing::ScopedCapture capture;
  // Every drop logged, so that each case shows its own line.
  auto first = SingleInstance::acquire(dir_, {}, [](Launch) {}, {.connection = 200ms, .log_interval = 0ms});
  ASSERT_TRUE(first && *first);
  struct Case {
    const char* name;
    bool trickle;  // one byte of a long launch every 20 ms, never all of it in time
  };
  const std::string header = framed(std::string(100'000, 'd')).substr(0, 4);
  for (const Case& c : {Case{"idle", false}, Case{"slow", true}}) {
    capture.clear();
    int fd = connect_raw();
    ASSERT_GE(fd, 0) << c.name;
    if (c.trickle) {
      ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 4);
    }
    const auto deadline = std::chrono::steady_clock::now() + generous;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      if (c.trickle) (void)::send(fd, "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd ready{fd, POLLIN, 0};
      char byte;
      closed = ::poll(&ready, 1, 20) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << c.name << " connection still open";
    EXPECT_TRUE(wait_until_logged(capture, "dropped a launch hand-over that did not arrive in time")) << c.name;
  }
}

TEST_F(SingleInstanceTest, AnOversizedLaunchIsRefusedWithItsReasonOnBothSides) {
  tracing::testing::ScopedCapture capture;
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback());
  ASSERT_TRUE(first && *first);
  const std::string big(max_hand_over_bytes, 'x');
  auto second = SingleInstance::acquire(dir_, {{"app", big}, "/"}, nullptr);
  ASSERT_FALSE(second);
  const std::size_t size = Json{{"argv", {"app", big}}, {"cwd", "/"}}.dump().size();
  EXPECT_EQ(second.error().message(), "not available: it refused: the launch takes " + std::to_string(size) +
                                          " bytes, more than the 1048576 bytes a hand-over may carry");
  const auto events = capture.events();
  const auto warning = std::ranges::find(events, "refused a launch hand-over that is too large",
                                         &tracing::testing::CapturedEvent::message);
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->level, tracing::Level::warn);
  EXPECT_EQ(warning->field("bytes"), std::to_string(size));

  // A launch just within the limit still arrives.
  auto fitting = SingleInstance::acquire(dir_, {{"app", std::string(max_hand_over_bytes - 100, 'y')}, "/"}, nullptr);
  ASSERT_TRUE(fitting) << fitting.error().message();
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches.size(), 1u);
}

TEST_F(SingleInstanceTest, TheListenerOutlastsAnExhaustedDescriptorTable) {
  tracing::testing::ScopedCapture capture;
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback());
  ASSERT_TRUE(first && *first);
  // The socket is made before the table is full and connects once it is, so that the guard's
  // accept finds no descriptor free.
  int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (dir_ / "instance.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  const bool exhausted = errno == EMFILE;
  const bool connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const bool warned = exhausted && connected &&
                      wait_until_logged(capture, "cannot accept launch hand-overs for now; retrying");
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(exhausted);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(warned);

  EXPECT_EQ(send_and_read(waiting, framed(R"({"argv":["app","--after"],"cwd":"/"})")), "ok\n");
  ::close(waiting);
  auto later = SingleInstance::acquire(dir_, {{"app", "--later"}, "/"}, nullptr);
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_TRUE(heard.wait_for(2));
  EXPECT_EQ(heard.launches[0].argv, (std::vector<std::string>{"app", "--after"}));
  EXPECT_EQ(heard.launches[1].argv, (std::vector<std::string>{"app", "--later"}));
}

TEST_F(SingleInstanceTest, MalformedLaunchesAreRefused) {
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback());
  ASSERT_TRUE(first && *first);
  for (std::string text : {"not json", R"({"argv":"app","cwd":"/"})", R"({"argv":["app",1],"cwd":"/"})", "[]"}) {
    int fd = connect_raw();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(send_and_read(fd, framed(text)), "refused: the launch is not a JSON object of argv and cwd\n") << text;
    ::close(fd);
  }
  EXPECT_TRUE(heard.launches.empty());
}

// Many connections that each announce the largest launch and send nothing more: a buffer of the
// announced size apiece would take 1 GiB.
TEST_F(SingleInstanceTest, AnnouncedLaunchesCostNoMemory) {
  constexpr int kConnections = 1000;
  DescriptorLimit enough(8 * kConnections);
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback(),
                                       {.connection = 10min, .max_connections = 2 * kConnections});
  ASSERT_TRUE(first && *first);
  const std::size_t idle = resident_bytes();
  const std::string header = framed(std::string(max_hand_over_bytes, 'x')).substr(0, 4);
  std::vector<int> peers;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connect_raw();
    if (fd < 0) break;
    peers.push_back(fd);
    (void)::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
  }
  const bool all_read = std::ranges::all_of(peers, [](int fd) { return read_by_peer(fd); });
  const std::size_t crowded = resident_bytes();
  for (int fd : peers) ::close(fd);
  ASSERT_EQ(peers.size(), std::size_t{kConnections});
  ASSERT_TRUE(all_read) << "the guard did not read every announcement";
  EXPECT_LT(crowded, idle + test_files::kCrowdedConnectionsAllowance) << "idle " << idle << ", crowded " << crowded;
  auto later = SingleInstance::acquire(dir_, {{"app", "--later"}, "/"}, nullptr);
  ASSERT_TRUE(later && !*later);
  ASSERT_TRUE(heard.wait_for(1));
}

// Whether the guard has closed `fd`, waiting at most `limit`.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  char byte;
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The guard as the application makes it (its default limits, but for a time limit that never
// passes here) serves 64 connections at once; the 65th takes the place of the one that has waited
// longest for its launch.
TEST_F(SingleInstanceTest, SixtyFourConnectionsAreServedAndThenTheLongestWaitingGivesWay) {
  tracing::testing::ScopedCapture capture;
  Heard heard;
  auto first = SingleInstance::acquire(dir_, {}, heard.callback(), {.connection = 10min});
  ASSERT_TRUE(first && *first);
  // Each announces a launch and sends no more of it: served, read and waiting.
  const std::string header = framed(std::string(100, 'x')).substr(0, 4);
  std::vector<int> peers;
  auto open_one = [&] {
    const int fd = connect_raw();
    peers.push_back(fd);
    return fd >= 0 && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == 4 && read_by_peer(fd);
  };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(open_one()) << "connection " << i << " was not served";
  EXPECT_TRUE(std::ranges::none_of(peers, [](int fd) { return closed_by_peer(fd, 0ms); }))
      << "a connection gave way within the limit";
  EXPECT_FALSE(logged(capture, "launch hand-over connection limit reached, the longest waiting give way"));

  const int last = connect_raw();
  const timeval patience{generous.count(), 0};  // a guard that never answers fails the test, not hangs it
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string answer = send_and_read(last, framed(R"({"argv":["app","--last"],"cwd":"/"})"));
  const bool oldest_gave_way = closed_by_peer(peers.front(), generous);
  const auto still_open = std::ranges::count_if(peers.begin() + 1, peers.end(),
                                                [](int fd) { return !closed_by_peer(fd, 0ms); });
  ::close(last);
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(answer, "ok\n");
  EXPECT_TRUE(oldest_gave_way);
  EXPECT_EQ(still_open, 63);
  EXPECT_TRUE(logged(capture, "launch hand-over connection limit reached, the longest waiting give way"));
}

// A program that hands over bad launches without end leaves one line, not a line a launch.
TEST_F(SingleInstanceTest, RefusedLaunchesAreLoggedOnceAKind) {
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  auto first = SingleInstance::acquire(dir_, {}, [](Launch) {});
  ASSERT_TRUE(first && *first);
  const std::string malformed = framed("not json");
  const std::string too_large = framed(std::string(max_hand_over_bytes + 1, 'x')).substr(0, 4);
  for (int i = 0; i < 200; ++i) {
    for (const std::string* bytes : {&malformed, &too_large}) {
      int fd = connect_raw();
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(send_and_read(fd, *bytes).starts_with("refused: "));
      ::close(fd);
    }
  }
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(event.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"refused a malformed launch hand-over",
                                             "refused a launch hand-over that is too large"}));
}

}  // namespace
}  // namespace vk::shell
