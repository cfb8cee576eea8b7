#pragma once

// An in-process gRPC server standing in for the backend in tests. It serves the assignment,
// event-log and intserver methods over TLS, with a certificate authority and a certificate for
// "localhost" made when it starts (no key is kept anywhere else). Each call gets the next
// scripted reply of its method (or, once the script is used up, OK with an empty response), unless
// the method's rule answers the call from what it holds;
// the backend records every call's peer, metadata, deadline and request messages and counts
// the calls open at once. It accepts HTTP/2 keep-alive pings also while no call is open. A test can take it
// away (stop) and bring it back on the same port (restart), as a backend that goes down and up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

namespace vk::fake_backend {

using Metadata = std::multimap<std::string, std::string>;

// How the backend answers one call.
struct Reply {
  enum class Wait {
    None,           // answer once the request stream has ended (after `delay`)
    UntilReleased,  // answer only when the test calls release()
    Forever,        // never answer; the call ends when the client cancels or the backend stops
  };

  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  std::optional<std::string> body;  // the response message's bytes; nothing sends no message
  Metadata initial_metadata;
  Metadata trailing_metadata;
  std::chrono::milliseconds delay{0};
  Wait wait = Wait::None;

  // OK with this message.
  static Reply with(const google::protobuf::Message& response);
  // OK with these bytes as the response message.
  static Reply raw(std::string bytes);
  // OK without any response message.
  static Reply without_message();
  // The status, without a response message.
  static Reply status(grpc::StatusCode code, std::string message);
  static Reply never();

  Reply after(std::chrono::milliseconds wait_first) &&;
  Reply held() &&;
};

// One call as the backend received it.
struct Call {
  std::string method;                              // the path, such as "/intserver.service.v1.IntServerService/Ping"
  std::string peer;                                // the client's end of the connection, such as "ipv4:127.0.0.1:40112"
  Metadata metadata;                               // the client's request metadata
  std::vector<std::string> messages;               // the request messages' bytes, in order
  std::chrono::system_clock::time_point arrived;   // when the backend saw the call begin
  std::chrono::system_clock::time_point deadline;  // the client's deadline; time_point::max() without one

  template <typename M>
  std::vector<M> decoded() const {
    std::vector<M> out(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) out[i].ParseFromString(messages[i]);
    return out;
  }
};

class FakeBackend {
 public:
  // Makes the certificates and starts serving on a free port of localhost.
  static std::expected<std::unique_ptr<FakeBackend>, std::string> start();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string target() const;  // "localhost:<port>"
  std::string uri() const;     // "https://localhost:<port>"
  int port() const { return port_; }
  const std::string& ca_certificate() const { return ca_pem_; }  // PEM of the authority
  // A new TLS channel with a connection of its own to the backend, trusting its authority.
  std::shared_ptr<grpc::Channel> channel() const;
  // Points the program's backend connection here, in-process: its channels trust this backend's
  // authority (until the backend goes) and ASSIGNMENT_GRPC_SERVER_URI, EVENT_GRPC_SERVER_URI and
  // LOCKDOWN_GRPC_SERVER_URI read as uri() (grpc_client::set_test_variable).
  void point_environment_here() const;

  // Goes away as a crashed backend does: every open call ends at once (held and never-answered
  // ones included), its connections close and the port refuses new ones. Scripts and the calls
  // recorded so far stay. Stopping a stopped backend does nothing.
  void stop();
  // Serves again on the same port with the same certificates; fails when the port was taken
  // meanwhile. Restarting a running backend does nothing.
  std::expected<void, std::string> restart();

  // Appends replies to the script of a method (its path).
  void script(std::string_view method, std::vector<Reply> replies);

  // Decides the reply to a call of a method from what the call holds, before its script: a rule
  // that gives nothing leaves the call to the script. It runs under the backend's lock, so it must
  // not call the backend. An empty rule removes the method's rule.
  using Rule = std::function<std::optional<Reply>(const Call&)>;
  void answer_by(std::string_view method, Rule rule);

  // Answers every reply held so far.
  void release();

  // The calls whose request stream has ended, in that order.
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Waits until this many calls have been recorded; false when `limit` passed first (a guard
  // against a hanging test, not a measure of time).
  bool wait_for_calls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Waits until this many calls have been opened so far, whether or not they are still open: a
  // count that only grows, so a call that ends before the test looks still counts.
  bool wait_for_opened_calls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;

  std::size_t open_calls() const;
  std::size_t peak_open_calls() const;

  class Service;
  class Reactor;

 private:
  friend class Reactor;
  FakeBackend() = default;
  // Builds the server and its service on `port` (0: a free one); fills port_.
  std::expected<void, std::string> listen(int port);
  // Records a call whose request stream has ended and gives its reactor the reply; a held
  // reply is registered for release() in the same step.
  void take_reply(const Call& call, Reactor& reactor);
  void opened();
  void closed();

  std::string ca_pem_;
  std::string server_pem_;
  std::string server_key_pem_;
  // Set by point_environment_here: the backend's authority is trusted until it goes.
  mutable bool trusted_ = false;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
  std::map<std::string, Rule, std::less<>> rules_;
  std::vector<Call> calls_;
  std::vector<Reactor*> held_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::size_t opened_ = 0;
};

}  // namespace vk::fake_backend
