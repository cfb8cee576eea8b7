#include "grpc-client/services.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace vk::grpc_client::detail {

namespace {

using Done = std::move_only_function<void(RawResult, CallRemains)>;

// What one finished call yields, from its context, its status and its response message (when one
// came).
RawResult outcome(const grpc::ClientContext& context, const grpc::Status& status, const grpc::ByteBuffer* response) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      std::chrono::system_clock::now() >= context.deadline()) {
    return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
  }
  if (!status.ok()) return std::unexpected(status);
  if (response == nullptr)
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  RawResponse raw;
  std::vector<grpc::Slice> slices;
  if (response->Dump(&slices).ok()) {
    for (const grpc::Slice& slice : slices) raw.body.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  for (const auto* metadata : {&context.GetServerInitialMetadata(), &context.GetServerTrailingMetadata()}) {
    for (const auto& [key, value] : *metadata)
      raw.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return raw;
}

grpc::ByteBuffer byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One call as a bidirectional stream: the requests are written one after the other, then the
// request stream ends; at the same time the first response message is read. Once gRPC reports
// the call done, the reactor hands itself over with the outcome.
//
// The request metadata travels with the first message, every message but the last is only
// buffered, and the last one ends the request stream: a stream of any length goes out in as few
// writes as its size allows, each message still a message of its own.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(std::vector<std::string> requests, Done done) : requests_(std::move(requests)), done_(std::move(done)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path) {
    if (interceptor) interceptor(context_);
    context_.set_initial_metadata_corked(true);
    grpc::GenericStub stub(std::move(channel));
    stub.PrepareBidiStreamingCall(&context_, std::string(path), grpc::StubOptions(), this);
    StartRead(&response_);
    if (requests_.empty()) {
      StartWritesDone();
    } else {
      write_next();
    }
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    // A failed write means the call is over; its status arrives in OnDone.
    if (ok && next_ < requests_.size()) write_next();
  }

  void OnReadDone(bool ok) override { got_message_ = ok; }

  void OnDone(const grpc::Status& status) override {
    auto done = std::move(done_);
    done(outcome(context_, status, got_message_ ? &response_ : nullptr),
         CallRemains(this, [](void* reactor) { delete static_cast<CallReactor*>(reactor); }));
  }

 private:
  void write_next() {
    request_ = byte_buffer(requests_[next_++]);
    if (next_ == requests_.size()) {
      StartWriteLast(&request_, grpc::WriteOptions());
    } else {
      StartWrite(&request_, grpc::WriteOptions().set_buffer_hint());
    }
  }

  grpc::ClientContext context_;
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  bool got_message_ = false;
  Done done_;
};

// A call of exactly one request as gRPC's unary call: on the wire the same as a stream of that one
// message, but sent, answered and reported in one step instead of one per stage.
class SingleCall {
 public:
  SingleCall(const std::string& request, Done done) : request_(byte_buffer(request)), done_(std::move(done)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path) {
    if (interceptor) interceptor(context_);
    grpc::GenericStub stub(std::move(channel));
    stub.UnaryCall(&context_, std::string(path), grpc::StubOptions(), &request_, &response_,
                   [this](const grpc::Status& status) { finish(status); });
  }

 private:
  void finish(const grpc::Status& status) {
    // gRPC leaves the response empty (not valid) when the call brought no message.
    auto done = std::move(done_);
    done(outcome(context_, status, response_.Valid() ? &response_ : nullptr),
         CallRemains(this, [](void* call) { delete static_cast<SingleCall*>(call); }));
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  Done done_;
};

}  // namespace

void start_call(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path,
                std::vector<std::string> requests, Done done) {
  if (requests.size() == 1) {
    auto* call = new SingleCall(requests.front(), std::move(done));
    call->start(std::move(channel), interceptor, path);
    return;
  }
  auto* reactor = new CallReactor(std::move(requests), std::move(done));
  reactor->start(std::move(channel), interceptor, path);
}

}  // namespace vk::grpc_client::detail
