/*
 * Forwards bytes between clients on a loopback port and a backend port on the same machine,
 * without looking into them, and can fall silent while its connections stay open. start() opens
 * the listener and launches one thread, where run() polls the listener and both ends of each pair
 * and copies what arrives to the other end. The loop checks stop_ and silent_ on its way round;
 * the destructor sets stop_ and joins the thread before it closes the listener.
 */
#include "fake_backend/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace vk::fake_backend {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `data`, waiting while the socket's buffer is full.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part: of 10 bytes it may accept 4, and the loop goes on with the other 6.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process.
    const auto written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<Relay>, std::string> Relay::start(int backend_port) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->backend_port_ = backend_port;
  relay->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // The chain stops at the first step that fails, so errno still belongs to that step. With port 0
  // the kernel picks one, which getsockname reads back.
  if (relay->listener_ < 0 || ::bind(relay->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(relay->listener_, 64) != 0 ||
      ::getsockname(relay->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(fmt::format("the relay could not listen: {}", std::strerror(errno)));
  relay->port_ = ntohs(address.sin_port);
  relay->thread_ = std::thread([raw = relay.get()] { raw->run(); });
  return relay;
}

Relay::~Relay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string Relay::uri() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::size_t Relay::connections() const {
  // run() accepts and counts under this same lock, so a connection moving from the kernel's queue
  // to accepted_ is neither missed nor counted twice.
  std::lock_guard lock(accepting_);
  // On a listening socket, the kernel reports its queue of completed, not yet accepted connections
  // as the unacknowledged count.
  tcp_info info{};
  socklen_t length = sizeof info;
  const std::size_t waiting = ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked
                                                                                                  : 0;
  return accepted_ + waiting;
}

// One thread serves the listener and both ends of every connection; a connection whose either end
// closes is closed whole.
void Relay::run() {
  struct Pair {
    int client;
    int backend;
  };
  std::vector<Pair> pairs;
  std::vector<char> buffer(64 * 1024);
  while (!stop_) {
    // While silent, nothing is accepted or read, yet all sockets stay open, so peers see no close.
    // New connections wait in the kernel's queue, where connections() still counts them.
    if (silent_) {
      ::usleep(10'000);
      continue;
    }
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      watched.push_back({pair.client, POLLIN, 0});
      watched.push_back({pair.backend, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 10) <= 0 || silent_) continue;
    // The pairs for the next round. A new connection goes in here and not into pairs, whose
    // indexes must keep matching watched below.
    std::vector<Pair> open;
    if (watched[0].revents & POLLIN) {
      const int client = [&] {
        std::lock_guard lock(accepting_);
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) ++accepted_;
        return accepted;
      }();
      const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(backend_port_);
      if (client >= 0 && backend >= 0 && ::connect(backend, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        open.push_back({client, backend});
      } else {
        if (client >= 0) ::close(client);
        if (backend >= 0) ::close(backend);
      }
    }
    // Entry 0 is the listener, so pair i sits at 1 + 2i and 2 + 2i: pair 1 has entries 3 and 4.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair pair = pairs[i];
      bool alive = true;
      for (const auto& [from, to, revents] : {std::tuple{pair.client, pair.backend, watched[1 + 2 * i].revents},
                                              std::tuple{pair.backend, pair.client, watched[2 + 2 * i].revents}}) {
        if (!alive || silent_ || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto n = ::recv(from, buffer.data(), buffer.size(), 0);
        alive = n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n));
        // A negative silent_after_ means no limit. With 100, client reads of 60 and 60 leave 40
        // and then -20: the second read is still forwarded whole, and silence starts after it.
        if (alive && from == pair.client && silent_after_ >= 0 && (silent_after_ -= n) <= 0) silent_ = true;
      }
      if (alive) {
        open.push_back(pair);
      } else {
        ::close(pair.client);
        ::close(pair.backend);
      }
    }
    pairs = std::move(open);
  }
  for (const Pair& pair : pairs) {
    ::close(pair.client);
    ::close(pair.backend);
  }
}

}  // namespace vk::fake_backend
