#pragma once

// A DNS server on a free UDP port of 127.0.0.1 for the resolver's tests: names it knows get one
// IPv4 address (A) or an empty answer (other types), silent names get no reply at all, and every
// other name is answered "no such name". It records the names it was asked for.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::diagnostics::testing {

class DnsResponder {
 public:
  DnsResponder(std::map<std::string, std::array<std::uint8_t, 4>> known, std::set<std::string> silent)
      : known_(std::move(known)), silent_(std::move(silent)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("DNS responder cannot bind");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Polls in short steps so that the destructor's stop flag is seen.
  void serve() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 512> query{};
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const auto size = ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                   &peer_length);
      if (size < 12) continue;
      auto reply = answer(std::vector<std::uint8_t>(query.begin(), query.begin() + size));
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }

  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) {
    std::string name;
    std::size_t at = 12;
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = query[at];
      if (!name.empty()) name += '.';
      name.append(query.begin() + static_cast<long>(at) + 1, query.begin() + static_cast<long>(at + 1 + length));
      at += 1 + length;
    }
    const std::size_t question_end = at + 5;  // the final zero, type and class
    if (question_end > query.size()) return {};
    const int type = query[at + 1] << 8 | query[at + 2];
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(name);
    }
    if (silent_.contains(name)) return {};

    std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<long>(question_end));
    reply[2] = 0x81;  // a response, recursion desired
    reply[3] = 0x80;  // recursion available, no error
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    const auto known = known_.find(name);
    if (known == known_.end()) {
      reply[3] |= 3;  // no such name
    } else if (type == 1) {
      reply[7] = 1;
      const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.insert(reply.end(), std::begin(record), std::end(record));
      reply.insert(reply.end(), known->second.begin(), known->second.end());
    }
    return reply;
  }

  std::map<std::string, std::array<std::uint8_t, 4>> known_;
  std::set<std::string> silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

}  // namespace vk::diagnostics::testing
