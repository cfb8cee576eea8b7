/*
 * Connects to an endpoint's socket, checks which process answers there, and exchanges one framed
 * request for one framed reply. connect() and the reconnects in exchange() go through
 * create_connection(), so each of those streams passes the process check before a request is
 * written. The named request methods all lead through send_request() to exchange(), which resends
 * at most once after a connection error. The stream, the request buffer, the reply reader and
 * out_of_step_ are shared by all requests of a client, so one must finish before the next begins.
 */
#include "lockdown-ipc/client.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "lockdown-ipc/endpoint.h"
#include "runtime/runtime.h"
#include "runtime/socket.h"
#include "peer_process.h"
#include "socket_address.h"
#include "time_limit.h"
#include "tracing/instrument.h"
#include "tracing/tracing.h"

namespace vk::lockdown_ipc {
namespace {

constexpr std::string_view kTarget = "lockdown_ipc::client";
using tracing::field;

// Logs a failure and hands the outcome on unchanged, so exchange() can wrap each of its returns in
// it.
IpcOutcome logged(IpcOutcome outcome) {
  if (!outcome) VK_ERROR(kTarget, "", field("error", outcome.error().message()));
  return outcome;
}

// Whether the connection reached this process's own server (or one the configuration names); a
// connection that reached any other program, which may have taken the path over, is closed
// before anything is written to it.
std::expected<void, IpcError> reached_own_server(Stream& stream, const std::string& endpoint,
                                                 const std::vector<pid_t>& named_servers) {
  const auto server = peer_credentials(stream);
  if (is_own_or_named_process(server, named_servers)) return {};
  // -1 stands for credentials that could not be read. The user id is widened to 64 bits first, so
  // no real id can be shown as -1.
  const std::int64_t pid = server ? server->pid : -1;
  const std::int64_t uid = server ? static_cast<std::int64_t>(server->uid) : -1;
  VK_ERROR(kTarget, "Refused the server at an endpoint: it is another process", field("endpoint", endpoint),
           field("server_pid", pid), field("server_uid", uid));
  asio::error_code ignored;
  stream.close(ignored);
  return std::unexpected(
      IpcError::security_violation(fmt::format("the server of '{}' is another process (pid {})", endpoint, pid)));
}

}  // namespace

IpcClient::IpcClient(Stream stream, std::string endpoint, IpcClientConfig config)
    : stream_(std::move(stream)),
      endpoint_(std::move(endpoint)),
      config_(config),
      limit_(std::make_unique<TimeLimit>(*config_.clock)) {}
// Defaulted here, where time_limit.h makes TimeLimit a complete type, which destroying the
// unique_ptr requires.
IpcClient::~IpcClient() = default;
IpcClient::IpcClient(IpcClient&&) noexcept = default;
IpcClient& IpcClient::operator=(IpcClient&&) noexcept = default;

// The three change together: reply bytes left from the old connection must not be read as the
// start of a frame on the new one, and only a fresh stream may clear out_of_step_.
void IpcClient::replace_stream(Stream stream) {
  stream_ = std::move(stream);
  replies_.reset();
  out_of_step_ = false;
}

asio::awaitable<std::expected<Stream, IpcError>> IpcClient::create_connection(std::string endpoint,
                                                                              std::vector<pid_t> named_servers) {
  runtime::ignore_broken_pipe();  // a write to a peer that has gone fails as EPIPE instead
  const auto address = socket_address(socket_path(endpoint));
  if (!address) co_return std::unexpected(address.error());
  Stream stream(runtime::Runtime::current().executor());
  // Close-on-exec: a child holding the connection could speak to the endpoint as this process.
  if (const auto opened = runtime::open_close_on_exec(stream, asio::local::stream_protocol()); opened) {
    co_return std::unexpected(IpcError(IoError::from_code(opened)));
  }
  auto [ec] = co_await stream.async_connect(*address, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IpcError(IoError::from_code(ec)));
  if (auto own = reached_own_server(stream, endpoint, named_servers); !own) co_return std::unexpected(own.error());
  fit_whole_frames(stream);
  co_return stream;
}

asio::awaitable<std::expected<IpcClient, IpcError>> IpcClient::connect(std::string endpoint, IpcClientConfig config) {
  auto span = VK_INFO_SPAN(kTarget, "connect", field("endpoint", endpoint));
  auto entered = span.enter();
  auto stream = co_await create_connection(endpoint, config.named_servers);
  if (!stream) {
    VK_ERROR(kTarget, "", field("error", stream.error().message()));
    co_return std::unexpected(std::move(stream.error()));
  }
  VK_INFO(kTarget, "Connected to IPC server at '" + endpoint + "'");
  co_return IpcClient(std::move(*stream), std::move(endpoint), config);
}

// Makes one attempt without reconnecting. The write and the read each get the full timeout: with a
// timeout of 5 seconds, an attempt can take nearly 10 before it fails. A serialization failure
// leaves out_of_step_ alone, because nothing has been written yet.
asio::awaitable<IpcOutcome> IpcClient::try_send_request(const IpcRequest& request) {
  if (auto serialized = request.serialize_to(request_text_); !serialized) {
    co_return std::unexpected(std::move(serialized.error()));
  }
  auto written = co_await limit_->run(stream_, config_.timeout, write_message(stream_, request_text_));
  // The outer result is empty when the time limit passed; the inner one carries the error of the
  // write itself.
  if (!written || !*written) {
    out_of_step_ = true;
    co_return std::unexpected(written ? std::move(written->error()) : IpcError::connection("Write timeout"));
  }
  auto frame = co_await limit_->run(stream_, config_.timeout, replies_.read(stream_));
  if (!frame || !*frame) {
    // A reply that arrives after this point would be taken for the answer to the next request, so
    // the stream must not be used again.
    out_of_step_ = true;
    co_return std::unexpected(frame ? std::move(frame->error()) : IpcError::connection("Read timeout"));
  }
  // A reply that cannot be decoded was still read as a whole frame, so the connection stays in
  // step and is kept.
  co_return IpcReply::deserialize(**frame);
}

asio::awaitable<IpcOutcome> IpcClient::exchange(const IpcRequest& request) {
  // An earlier request broke the connection. If connecting fails here, the flag stays set and the
  // next request tries again.
  if (out_of_step_) {
    auto fresh = co_await create_connection(endpoint_, config_.named_servers);
    if (!fresh) co_return logged(std::unexpected(std::move(fresh.error())));
    replace_stream(std::move(*fresh));
  }

  auto first = co_await try_send_request(request);
  // Other errors, such as a request that cannot be serialized, would not be cured by a new
  // connection.
  if (first || !first.error().is_connection_error()) co_return logged(std::move(first));

  VK_WARN(kTarget, "Connection error detected, attempting to reconnect: " + first.error().message());
  auto fresh = co_await create_connection(endpoint_, config_.named_servers);
  if (!fresh) {
    VK_ERROR(kTarget, "Failed to reconnect: " + fresh.error().message());
    // The caller gets the error that started the reconnect; the reconnect's own error is only
    // logged.
    co_return logged(std::move(first));
  }
  replace_stream(std::move(*fresh));
  // The whole request goes out again, so a server that took the first one but whose reply was lost
  // receives it twice. There is no third attempt.
  co_return logged(co_await try_send_request(request));
}

// Takes the request by value: exchange() only refers to it, and this coroutine's frame keeps it
// alive until the reply is in.
asio::awaitable<IpcOutcome> IpcClient::send_request(IpcRequest request) {
  auto span = VK_DEBUG_SPAN(kTarget, "send_request", tracing::debug_field("request", request));
  co_return co_await tracing::instrument(span, exchange(request));
}

// Not a coroutine itself: the operation is moved into send_request()'s own parameter, so nothing
// refers to this argument after the return. The request is sent once the result is awaited.
asio::awaitable<IpcOutcome> IpcClient::run_operation(ApplicableOperation operation) {
  return send_request(IpcRequest::RunOperation{std::move(operation)});
}
asio::awaitable<IpcOutcome> IpcClient::stop_operation(ApplicableOperation operation) {
  return send_request(IpcRequest::StopOperation{std::move(operation)});
}
asio::awaitable<IpcOutcome> IpcClient::notify(ExecutionResult result) {
  return send_request(IpcRequest::Notify{std::move(result)});
}
asio::awaitable<IpcOutcome> IpcClient::abort(std::string reason) {
  return send_request(IpcRequest::Abort{std::move(reason)});
}
asio::awaitable<IpcOutcome> IpcClient::signal_lockdown_starting() {
  return send_request(IpcRequest::LockdownStarting{});
}
asio::awaitable<IpcOutcome> IpcClient::rollback_operations() { return send_request(IpcRequest::RollbackOperations{}); }

}  // namespace vk::lockdown_ipc
