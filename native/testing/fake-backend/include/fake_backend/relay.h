#pragma once

// A TCP relay in front of the test backend that can go silent as a network that drops every packet
// does: its connections stay open, and from then on it passes no byte either way and answers no new
// connection beyond the handshake the kernel makes. It listens on 127.0.0.1, which the backend's
// certificate names too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vk::fake_backend {

class Relay {
 public:
  // Relays connections to 127.0.0.1:`backend_port` from a free port of its own.
  static std::expected<std::unique_ptr<Relay>, std::string> start(int backend_port);
  // Stops relaying and closes every connection.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  std::string uri() const;  // "https://127.0.0.1:<port>"

  // The connections made to it so far, whether or not the backend took them, counting those the
  // kernel has completed and the relay not yet accepted: a count taken after a client's connection
  // attempt does not depend on how soon the relay's thread runs.
  std::size_t connections() const;

  // From now on passes nothing; what was sent before and not yet passed stays in its buffers.
  void go_silent() { silent_ = true; }
  // Goes silent once it has passed at least `bytes` more from the client to the backend: in the
  // middle of a call whatever the machine's speed, with the call begun at the backend.
  void go_silent_after(std::size_t bytes) { silent_after_ = static_cast<std::int64_t>(bytes); }

 private:
  Relay() = default;
  void run();

  int listener_ = -1;
  int port_ = 0;
  int backend_port_ = 0;
  mutable std::mutex accepting_;  // held while a connection moves from the listen queue to the count
  std::size_t accepted_ = 0;
  std::atomic<bool> silent_ = false;
  std::atomic<std::int64_t> silent_after_ = -1;  // bytes still to pass; -1: no such limit
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace vk::fake_backend
