// The server end of one IPC endpoint: it listens on the endpoint's socket, serves every accepted
// connection in a task of its own, and answers each request through the registered handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lockdown-ipc/error.h"
#include "lockdown-ipc/reply.h"
#include "lockdown-ipc/request.h"
#include "runtime/channel.h"
#include "runtime/time.h"

namespace vk::lockdown_ipc {

// Answers the requests of one endpoint. The server calls it from any number of connection tasks
// at the same time, so an implementation must accept concurrent calls from several threads.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual asio::awaitable<std::expected<IpcReply, IpcError>> handle_request(IpcRequest request) = 0;
};

struct IpcServerConfig {
  std::string endpoint = "ipc-server";
  // The limit for reading one request frame. A limit that passes before any byte of the frame
  // arrived only starts the next pass; one that passes inside a frame ends the connection,
  // whose stream has lost its place.
  runtime::Clock::duration read_timeout = std::chrono::seconds(15);
  // A connection on which no reply has been written for longer than this is closed.
  runtime::Clock::duration idle_timeout = std::chrono::seconds(60);
  // How often the server looks at the stop flag, and whether its socket's path still leads to it.
  runtime::Clock::duration stop_check_period = std::chrono::milliseconds(100);
  // The most connections served at once; further ones wait in the socket's backlog until one
  // ends. Far above what the system's own clients open, it bounds what a flood of connections
  // costs.
  std::size_t max_connections = 1024;
  // The processes the server serves besides this one, all of this process's own user. Every
  // legitimate peer of the lockdown's endpoints is the application itself, and any program of the
  // student's runs as the student: a connection from any other process is refused, unless it is
  // named here. Only a test whose peer runs in a process of its own names one.
  std::vector<pid_t> named_peers;
  // What any local program can cause without end (malformed requests, unreadable frames, peers of
  // another user or process, handler errors, peers gone before their reply, idle connections) is
  // logged in full once in this interval for each kind, and otherwise held back to the interval's
  // end (see tracing/rate_limit.h).
  runtime::Clock::duration log_interval = std::chrono::minutes(1);
  // Measures the read and idle limits, the pauses after failed accepts and the log interval; it
  // must outlive the server's connections.
  runtime::Clock* clock = &runtime::default_clock();

  IpcServerConfig() = default;
  explicit IpcServerConfig(std::string endpoint_name) : endpoint(std::move(endpoint_name)) {}
};

// What start() made of binding the endpoint's socket: nothing yet, listening, or the error it
// ended with.
using BindReport = std::optional<std::expected<void, IpcError>>;

class IpcServer {
 public:
  // A server with the default configuration for that endpoint, no handler and a clear stop flag.
  explicit IpcServer(std::string endpoint) : IpcServer(IpcServerConfig(std::move(endpoint))) {}
  explicit IpcServer(IpcServerConfig config) : config_(std::move(config)) {}

  // Replaces any handler registered before, also while the server runs. Connections take the
  // handler registered when they are accepted; without one every request is answered "Success:".
  void register_handler(std::shared_ptr<RequestHandler> handler) { handler_->store(std::move(handler)); }

  // Binds the endpoint's socket (mode 0600; in the private socket directory unless the name is a
  // path) and serves until the stop flag is set and every connection has ended, or until the
  // task running it is cancelled, which closes the listening socket and leaves the running
  // connections to end by themselves. Fails with Io when the socket cannot be bound. Only this
  // process and the named peers are served (see IpcServerConfig::named_peers); no child process
  // inherits the listening socket or a connection. Must run inside a runtime task; the server must
  // outlive the call.
  //
  // While it serves, the server looks at every stop check whether its path still leads to it.
  // When the socket there is gone, renamed or replaced by another program's, it says so and binds
  // a fresh socket at the path (the connections it serves go on); when another server of this
  // process has bound the path, that server has taken the endpoint over, and this one leaves the
  // path to it.
  asio::awaitable<std::expected<void, IpcError>> start();

  // Follows what start() made of binding: it reports success once the socket listens, or the
  // error that ended start() before it listened. A report that never comes is a server gone
  // before it bound (the receiver's wait ends as closed). Taken before start() is called.
  runtime::WatchReceiver<BindReport> bind_reports() const { return bind_report_->subscribe(); }

  // Setting the flag stops the server at its next look (see stop_check_period).
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }
  const IpcServerConfig& config() const { return config_; }

 private:
  IpcServerConfig config_;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  using HandlerSlot = std::atomic<std::shared_ptr<RequestHandler>>;
  std::shared_ptr<HandlerSlot> handler_ = std::make_shared<HandlerSlot>();
  std::shared_ptr<runtime::WatchSender<BindReport>> bind_report_ = std::make_shared<runtime::WatchSender<BindReport>>(
      runtime::watch<BindReport>(std::nullopt).first);
};

}  // namespace vk::lockdown_ipc
