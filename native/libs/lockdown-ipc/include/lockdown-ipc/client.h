// The client end of one IPC connection to a named endpoint: one request at a time, each answered
// by exactly one reply, with a time limit on each write and each read; a broken connection is
// repaired once per request by reconnecting and sending the request again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown-ipc/error.h"
#include "lockdown-ipc/framing.h"
#include "lockdown-ipc/reply.h"
#include "lockdown-ipc/request.h"
#include "runtime/time.h"

namespace vk::lockdown_ipc {

class TimeLimit;

// A reply (an error reply among them) or the error of the exchange.
using IpcOutcome = std::expected<IpcReply, IpcError>;

struct IpcClientConfig {
  // The limit for writing one request frame and, separately, for reading one reply frame.
  runtime::Clock::duration timeout = std::chrono::seconds(15);
  // Measures the limits; it must outlive the client.
  runtime::Clock* clock = &runtime::default_clock();
  // The processes whose server the client takes besides this one's, all of this process's own
  // user. Every legitimate server of the lockdown's endpoints is the application itself, and any
  // program of the student's can take an endpoint's path over: a connection that reaches any
  // other process is closed unused and fails. Only a test whose server runs in a process of its
  // own names one.
  std::vector<pid_t> named_servers;
};

class IpcClient {
 public:
  // One attempt to connect to the endpoint's socket; no retry, no delay.
  static asio::awaitable<std::expected<IpcClient, IpcError>> connect(std::string endpoint, IpcClientConfig config = {});
  // The bare connection step, also used to reconnect: the Io variant when the socket cannot be
  // connected, SecurityViolation (logged as an ERROR naming the other process) when the server
  // reached is neither this process nor one of `named_servers`.
  static asio::awaitable<std::expected<Stream, IpcError>> create_connection(std::string endpoint,
                                                                            std::vector<pid_t> named_servers);

  IpcClient(IpcClient&&) noexcept;
  IpcClient& operator=(IpcClient&&) noexcept;
  ~IpcClient();

  // Sends the request and reads its reply. On a connection error (its own time-outs included)
  // it reconnects once and sends the request once more, so a reply slower than the limit lets the
  // request arrive twice. An exchange that failed inside a write or a read leaves the stream
  // out of step; such a stream is never used again: the next request starts on a new connection.
  asio::awaitable<IpcOutcome> send_request(IpcRequest request);
  // Exactly one exchange. The request must stay alive until the call completes.
  asio::awaitable<IpcOutcome> try_send_request(const IpcRequest& request);

  asio::awaitable<IpcOutcome> run_operation(ApplicableOperation operation);
  asio::awaitable<IpcOutcome> stop_operation(ApplicableOperation operation);
  asio::awaitable<IpcOutcome> notify(ExecutionResult result);
  asio::awaitable<IpcOutcome> abort(std::string reason);
  asio::awaitable<IpcOutcome> signal_lockdown_starting();
  asio::awaitable<IpcOutcome> rollback_operations();

  const std::string& endpoint() const { return endpoint_; }

 private:
  IpcClient(Stream stream, std::string endpoint, IpcClientConfig config);

  asio::awaitable<IpcOutcome> exchange(const IpcRequest& request);
  void replace_stream(Stream stream);

  Stream stream_;
  std::string endpoint_;
  IpcClientConfig config_;
  // Kept from exchange to exchange, so that neither the request text, nor the reply's frame, nor
  // the time limits cost an allocation or a system call of their own each time.
  std::string request_text_;
  FrameReader replies_;
  std::unique_ptr<TimeLimit> limit_;
  // Set when a write or read failed midway; the stream may hold part of a request or a reply.
  bool out_of_step_ = false;
};

}  // namespace vk::lockdown_ipc
