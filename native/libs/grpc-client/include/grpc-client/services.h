#pragma once

// The client stubs of the backend services: thin handles on a gRPC channel with one
// asynchronous operation per method. Each call sends its requests in their protobuf encoding,
// ends the request stream, and yields the single response message with the response metadata
// (initial metadata and trailers), or a status: the call's own when it is not OK, INTERNAL
// "Missing response message." when an OK call brought no message, and INTERNAL with the decoding
// error's text when the message does not decode. The stubs neither retry nor time out; a
// deadline that the request interceptor sets ends the call as CANCELLED "Timeout expired", also
// on a connection that went silent with the call's bytes still unsent, where gRPC itself ends the
// call only when the transport gives up.
// A call of one request goes out as gRPC's unary call, which is the same on the wire; in a longer
// stream each request stays a message of its own, but they leave in as few writes as their size
// allows, the last with the end of the stream.
//
// The operations are Asio asynchronous operations: pass a completion token such as
// asio::use_awaitable; the completion runs on the token's associated executor, which must outlive
// the call's outcome. Nothing of the caller's is touched after that (the initiating call aside,
// which holds the caller's token until it returns): what gRPC keeps of a finished call is let go on
// a thread of this library's own, so a runtime may end as soon as the outcomes of its calls have
// arrived, whatever gRPC still does with their connections.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "protocol-client/messages.h"
#include "protocol-client/methods.h"
#include "protocol-client/wire.h"
#include "runtime/complete_from_outside.h"

namespace vk::grpc_client {

using protocol::CheckDeprecationRequest;
using protocol::CheckDeprecationResponse;
using protocol::PingRequest;
using protocol::PingResponse;
using protocol::SaveTextualAnswerRequest;
using protocol::SaveTextualAnswerResponse;
using protocol::StreamClientLogRequest;
using protocol::StreamClientLogResponse;

using Metadata = std::multimap<std::string, std::string>;

template <typename T>
struct Response {
  T message;
  Metadata metadata;
};

template <typename T>
using CallResult = std::expected<Response<T>, grpc::Status>;

// Runs for every call just before it is sent; it may add request metadata to the context or set
// its deadline.
using RequestInterceptor = std::function<void(grpc::ClientContext&)>;

namespace detail {

struct RawResponse {
  std::string body;
  Metadata metadata;
};
using RawResult = std::expected<RawResponse, grpc::Status>;

// What a call reports, once and on a gRPC thread: its outcome, at gRPC's end of the call or at the
// call's deadline if that comes first.
using CallOutcome = std::move_only_function<void(RawResult)>;

// Starts one call on the channel.
void start_call(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path,
                std::vector<std::string> requests, CallOutcome outcome);

template <typename T>
CallResult<T> decode_response(RawResult raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  Response<T> response;
  if (auto decoded = protocol::decode(raw->body, response.message); !decoded) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error()));
  }
  response.metadata = std::move(raw->metadata);
  return response;
}

}  // namespace detail

// What every stub holds: its channel and, for the authenticated assignment stub, the
// interceptor. Copies share the channel.
class ServiceClient {
 public:
  explicit ServiceClient(std::shared_ptr<grpc::Channel> channel, RequestInterceptor interceptor = {})
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 protected:
  template <typename Reply, typename Request, typename Token>
  auto call(std::string_view path, std::span<const Request> requests, Token&& token) const {
    std::vector<std::string> encoded;
    encoded.reserve(requests.size());
    for (const Request& request : requests) encoded.push_back(protocol::encode(request));
    return asio::async_initiate<Token, void(CallResult<Reply>)>(
        [channel = channel_, interceptor = interceptor_, path, encoded = std::move(encoded)](auto handler) mutable {
          detail::CallOutcome outcome =
              [held = std::make_unique<decltype(handler)>(std::move(handler))](detail::RawResult raw) mutable {
                runtime::complete_from_outside(std::move(held), detail::decode_response<Reply>(std::move(raw)));
              };
          detail::start_call(std::move(channel), interceptor, path, std::move(encoded), std::move(outcome));
        },
        token);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  RequestInterceptor interceptor_;
};

// assignment.service.v1.AssignmentService
class AssignmentServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  template <typename Token>
  auto check_deprecation(const CheckDeprecationRequest& request, Token&& token) const {
    return call<CheckDeprecationResponse>(protocol::kCheckDeprecationPath,
                                          std::span<const CheckDeprecationRequest>(&request, 1),
                                          std::forward<Token>(token));
  }

  // A client stream of the given requests, in order.
  template <typename Token>
  auto save_textual_answer(std::span<const SaveTextualAnswerRequest> requests, Token&& token) const {
    return call<SaveTextualAnswerResponse>(protocol::kSaveTextualAnswerPath, requests, std::forward<Token>(token));
  }
};

// event.service.v1.EventService
class EventServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  // One batch: a client stream of one request per log entry, in order.
  template <typename Token>
  auto stream_client_log(std::span<const StreamClientLogRequest> requests, Token&& token) const {
    return call<StreamClientLogResponse>(protocol::kStreamClientLogPath, requests, std::forward<Token>(token));
  }
};

// intserver.service.v1.IntServerService
class IntServerServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  template <typename Token>
  auto ping(const PingRequest& request, Token&& token) const {
    return call<PingResponse>(protocol::kPingPath, std::span<const PingRequest>(&request, 1),
                              std::forward<Token>(token));
  }
};

// lockdown.service.v1.LockdownService: kept by the backend connection, without methods.
class LockdownServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
};

}  // namespace vk::grpc_client
