#include "grpc-client/services.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace vk::grpc_client::detail {

namespace {

// One call as a bidirectional stream: the requests are written one after the other, then the
// request stream ends; at the same time the first response message is read. Once gRPC reports
// the call done, the reactor hands itself over with the outcome.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(std::vector<std::string> requests, std::move_only_function<void(RawResult, CallRemains)> done)
      : requests_(std::move(requests)), done_(std::move(done)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path) {
    if (interceptor) interceptor(context_);
    grpc::GenericStub stub(std::move(channel));
    stub.PrepareBidiStreamingCall(&context_, std::string(path), grpc::StubOptions(), this);
    StartRead(&response_);
    write_next();
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    // A failed write means the call is over; its status arrives in OnDone.
    if (ok) write_next();
  }

  void OnReadDone(bool ok) override { got_message_ = ok; }

  void OnDone(const grpc::Status& status) override {
    auto done = std::move(done_);
    done(outcome(status), CallRemains(this, [](void* reactor) { delete static_cast<CallReactor*>(reactor); }));
  }

 private:
  void write_next() {
    if (next_ == requests_.size()) {
      StartWritesDone();
      return;
    }
    grpc::Slice slice(requests_[next_++]);
    request_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&request_);
  }

  RawResult outcome(const grpc::Status& status) {
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        std::chrono::system_clock::now() >= context_.deadline()) {
      return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
    }
    if (!status.ok()) return std::unexpected(status);
    if (!got_message_) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
    RawResponse raw;
    std::vector<grpc::Slice> slices;
    if (response_.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) raw.body.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    for (const auto* metadata : {&context_.GetServerInitialMetadata(), &context_.GetServerTrailingMetadata()}) {
      for (const auto& [key, value] : *metadata) raw.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    return raw;
  }

  grpc::ClientContext context_;
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  bool got_message_ = false;
  std::move_only_function<void(RawResult, CallRemains)> done_;
};

}  // namespace

void start_call(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path,
                std::vector<std::string> requests, std::move_only_function<void(RawResult, CallRemains)> done) {
  auto* reactor = new CallReactor(std::move(requests), std::move(done));
  reactor->start(std::move(channel), interceptor, path);
}

}  // namespace vk::grpc_client::detail
