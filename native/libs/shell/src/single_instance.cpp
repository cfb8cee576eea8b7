// The single-instance guard: a lock file and a socket in a private directory. A later launch
// hands its launch over as a 4-byte little-endian length followed by that many bytes of JSON
// ({"argv", "cwd"}); the first instance answers one line, "ok" or "refused: <why>".

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "runtime/read.h"
#include "runtime/socket.h"
#include "runtime/time.h"
#include "shell/paths.h"
#include "shell/plugins.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::shell {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

constexpr auto connect_retry = std::chrono::milliseconds(20);
constexpr auto accept_back_off = std::chrono::milliseconds(100);
constexpr std::size_t max_answer = 4096;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

std::unexpected<Error> io_error(std::string_view what, int error = errno) {
  return std::unexpected(Error{ErrorCode::Io, fmt::format("{}: {}", what, std::strerror(error))});
}

std::expected<sockaddr_un, Error> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path))
    return std::unexpected(Error{ErrorCode::InvalidPath, path.string() + " is too long for a socket"});
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

std::array<unsigned char, 4> length_header(std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 24)};
}

std::string too_large(std::size_t length) {
  return fmt::format("the launch takes {} bytes, more than the {} bytes a hand-over may carry", length,
                     max_hand_over_bytes);
}

// ---- the later launch's side ----

// Owns one descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Lets every send, receive and connect of `fd` wait at most until `deadline`.
bool limit_until(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left <= std::chrono::microseconds(0)) return false;
  timeval limit{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

std::unexpected<Error> no_answer(std::chrono::milliseconds limit) {
  return std::unexpected(Error{ErrorCode::Unavailable, fmt::format("it did not answer within {} ms", limit.count())});
}

// Connects to the first instance: the connected descriptor, or nothing while nobody listens (the
// first instance may still be binding its socket, be busy, or be ending).
std::expected<std::optional<int>, Error> connect_first(const sockaddr_un& address, Clock::time_point deadline,
                                                       std::chrono::milliseconds limit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_error("socket");
  Fd owned(fd);
  if (!limit_until(fd, deadline)) return no_answer(limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return std::exchange(owned.fd, -1);
  if (errno != ENOENT && errno != ECONNREFUSED && !timed_out(errno)) return io_error("connect");
  return std::nullopt;
}

std::expected<void, Error> send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return timed_out(errno) ? no_answer(limit) : io_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Hands a launch to the first instance and reads its answer, all by `deadline`: true once it
// answered, false when nobody listens. A launch too large to carry is announced by its length
// alone, so that the first instance can say so.
std::expected<bool, Error> hand_over(const std::filesystem::path& path, const Launch& launch,
                                     Clock::time_point deadline, std::chrono::milliseconds limit) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  Json message = {{"argv", launch.argv}, {"cwd", launch.cwd}};
  const std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto connected = connect_first(*address, deadline, limit);
  if (!connected) return std::unexpected(connected.error());
  if (!*connected) return false;
  Fd fd(**connected);
  const auto header = length_header(text.size());
  std::string request(header.begin(), header.end());
  if (text.size() <= max_hand_over_bytes) request += text;
  if (auto sent = send_all(fd.fd, request, limit); !sent) return std::unexpected(sent.error());
  ::shutdown(fd.fd, SHUT_WR);

  std::string answer;
  char buffer[512];
  for (;;) {
    if (!limit_until(fd.fd, deadline)) return no_answer(limit);
    const ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return timed_out(errno) ? no_answer(limit) : io_error("receive");
    if (n == 0 || answer.size() > max_answer) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer == "ok\n") return true;
  constexpr std::string_view refused = "refused: ";
  if (answer.starts_with(refused) && answer.ends_with('\n'))
    return std::unexpected(Error{ErrorCode::Unavailable,
                                 "it refused: " + answer.substr(refused.size(), answer.size() - refused.size() - 1)});
  return std::unexpected(Error{ErrorCode::Unavailable, "it closed the connection without an answer"});
}

// ---- the first instance's side ----

std::optional<Launch> parse_launch(std::string_view text) {
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) return std::nullopt;
  Launch launch{{}, message["cwd"].get<std::string>()};
  for (const auto& arg : message["argv"]) {
    if (!arg.is_string()) return std::nullopt;
    launch.argv.push_back(arg.get<std::string>());
  }
  return launch;
}

}  // namespace

// The listener: its own single-threaded event loop, in which every connection is a coroutine of
// its own, so that a slow or idle peer holds up nobody else. At most `max_connections` are served
// at once. When one more arrives, the connection that has waited longest for its launch gives
// way, so that connections that send nothing cannot keep a real launch out; only while none is
// waiting (all are answering) do later ones wait in the socket's backlog.
struct SingleInstance::Listener {
  explicit Listener(HandOverLimits limits)
      : limits(limits),
        crowded(limits.log_interval),
        refused_user(limits.log_interval),
        refused_late(limits.log_interval),
        refused_large(limits.log_interval),
        refused_malformed(limits.log_interval) {}

  // One connection being served; `place` is its entry in `waiting` until its launch has arrived.
  struct Peer {
    Socket socket;
    std::optional<std::list<Peer*>::iterator> place;
    bool gave_way = false;
  };

  asio::io_context io{1};
  asio::local::stream_protocol::acceptor acceptor{io};
  std::function<void(Launch)> on_launch;
  HandOverLimits limits;
  std::thread thread;
  // Touched on the loop's thread only.
  std::size_t serving = 0;      // connections open
  std::list<Peer*> waiting;     // connections whose launch has not arrived, the longest waiting first
  asio::steady_timer room{io};  // cancelled whenever a connection ends
  // What any local program can repeat at will, each kind logged at a bounded rate.
  tracing::RateLimit crowded;
  tracing::RateLimit refused_user;
  tracing::RateLimit refused_late;
  tracing::RateLimit refused_large;
  tracing::RateLimit refused_malformed;

  asio::awaitable<void> accept_launches() {
    bool warned = false;
    for (;;) {
      // At the limit with no connection that could give way, new ones wait in the backlog.
      while (serving >= limits.max_connections && waiting.empty()) co_await room_freed();
      // Close-on-exec, as the listening socket: no child process holds a launch's connection.
      auto [error, socket] = co_await runtime::accept_close_on_exec(acceptor);
      if (error == asio::error::operation_aborted) co_return;
      if (!error) {
        warned = false;
        co_await room_for_one_more();
        ++serving;
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        continue;
      }
      if (error == asio::error::connection_aborted || error == asio::error::interrupted) continue;
      // Out of descriptors or memory, or something odd: wait a little and listen again, warning
      // once for each stretch of failures.
      if (!std::exchange(warned, true))
        VK_WARN("shell", "cannot accept launch hand-overs for now; retrying", tracing::field("error", error.message()));
      asio::steady_timer pause(io, accept_back_off);
      co_await pause.async_wait(no_throw);
    }
  }

  // Returns once one more connection may be served: at the limit, the connection that has waited
  // longest for its launch is closed; while none is waiting, until a connection ends.
  asio::awaitable<void> room_for_one_more() {
    while (serving >= limits.max_connections) {
      VK_WARN_LIMITED(crowded, "shell", "launch hand-over connection limit reached, the longest waiting give way",
                      tracing::field("max_connections", limits.max_connections));
      if (waiting.empty()) {
        co_await room_freed();
      } else {
        give_way(*waiting.front());
      }
    }
  }

  asio::awaitable<void> room_freed() {
    room.expires_at(asio::steady_timer::time_point::max());
    co_await room.async_wait(no_throw);
  }

  void give_way(Peer& peer) {
    arrived(peer);
    peer.gave_way = true;
    --serving;
    asio::error_code ignored;
    peer.socket.close(ignored);  // its reads end at once, and with them its coroutine
  }

  // The launch is in: the connection no longer gives way.
  void arrived(Peer& peer) {
    if (peer.place) waiting.erase(*std::exchange(peer.place, std::nullopt));
  }

  // Serves one connection and makes room for the next. A connection that the stopping loop drops
  // does not come back here, and nothing then waits for room.
  asio::awaitable<void> serve(Socket socket) {
    Peer peer{std::move(socket), std::nullopt, false};
    peer.place = waiting.insert(waiting.end(), &peer);
    co_await serve_peer(peer);
    arrived(peer);
    if (!peer.gave_way) --serving;
    room.cancel();
  }

  asio::awaitable<void> serve_peer(Peer& peer) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(peer.socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      VK_WARN_LIMITED(refused_user, "shell", "refused a launch hand-over from another user",
                      tracing::field("uid", credentials.uid));
      co_return;
    }
    auto served = co_await runtime::timeout(limits.connection, take_launch(peer));
    if (!served)
      VK_WARN_LIMITED(refused_late, "shell", "dropped a launch hand-over that did not arrive in time",
                      tracing::field("limit_ms", limits.connection.count()));
  }

  // Reads one launch and answers it.
  asio::awaitable<void> take_launch(Peer& peer) {
    Socket& socket = peer.socket;
    std::array<unsigned char, 4> header{};
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), no_throw);
    if (error) co_return;
    const std::size_t size = header[0] | header[1] << 8 | header[2] << 16 | std::size_t{header[3]} << 24;
    if (size > max_hand_over_bytes) {
      arrived(peer);
      VK_WARN_LIMITED(refused_large, "shell", "refused a launch hand-over that is too large",
                      tracing::field("bytes", size), tracing::field("limit", max_hand_over_bytes));
      std::string refusal = "refused: " + too_large(size) + "\n";
      co_await answer(socket, std::move(refusal));
      co_return;
    }
    auto text = co_await runtime::read_announced(socket, size);
    if (!text) co_return;
    arrived(peer);
    auto launch = parse_launch(*text);
    if (!launch) {
      VK_WARN_LIMITED(refused_malformed, "shell", "refused a malformed launch hand-over",
                      tracing::field("bytes", size));
      std::string refusal = "refused: the launch is not a JSON object of argv and cwd\n";
      co_await answer(socket, std::move(refusal));
      co_return;
    }
    on_launch(std::move(*launch));
    std::string ok = "ok\n";
    co_await answer(socket, std::move(ok));
  }

  static asio::awaitable<void> answer(Socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), no_throw);
  }
};

void LaunchObservers::observe(std::function<void(const Launch&)> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void LaunchObservers::notify(const Launch& launch) {
  std::vector<std::function<void(const Launch&)>> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& observer : observers) observer(launch);
}

SingleInstance::SingleInstance() = default;

std::expected<std::unique_ptr<SingleInstance>, Error> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                              Launch own,
                                                                              std::function<void(Launch)> on_launch,
                                                                              HandOverLimits limits) {
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  guard->socket_path_ = dir / "instance.sock";
  guard->lock_fd_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (guard->lock_fd_ < 0) return io_error("lock file");
  // The lock can stay taken a moment after its holder stopped listening: an instance that ends
  // closes its socket before it unlocks, and a child that one of its threads is starting holds a
  // copy of the lock's descriptor until it runs its program. So while nobody listens, the lock
  // is tried again.
  const auto deadline = Clock::now() + limits.hand_over;
  while (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return io_error("lock");
    auto handed = hand_over(guard->socket_path_, own, deadline, limits.hand_over);
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return nullptr;
    if (Clock::now() + connect_retry >= deadline) return no_answer(limits.hand_over);
    std::this_thread::sleep_for(connect_retry);
  }
  auto address = socket_address(guard->socket_path_);
  if (!address) return std::unexpected(address.error());
  ::unlink(guard->socket_path_.c_str());  // left by an instance that ended without cleaning up
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_error("socket");
  auto listener = std::make_unique<Listener>(limits);
  listener->acceptor.assign(asio::local::stream_protocol(), fd);
  mode_t previous = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  ::umask(previous);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) return io_error("bind");
  listener->on_launch = std::move(on_launch);
  asio::co_spawn(listener->io, listener->accept_launches(), asio::detached);
  listener->thread = std::thread([raw = listener.get()] { raw->io.run(); });
  guard->listener_ = std::move(listener);
  return guard;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (listener_) {
    listener_->io.stop();
    if (listener_->thread.joinable()) listener_->thread.join();
    listener_.reset();  // closes the socket and every connection
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

}  // namespace vk::shell
