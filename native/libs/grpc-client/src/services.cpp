#include "grpc-client/services.h"

#include <memory>
#include <mutex>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace vk::grpc_client::detail {

namespace {

// The status of a call whose deadline passed before its end.
grpc::Status timeout_expired() { return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"); }

// gRPC keeps a deadline in whole milliseconds, rounded down, on a clock of its own: it may end a
// call as DEADLINE_EXCEEDED a little before the deadline reads as passed here. A DEADLINE_EXCEEDED
// this close to the call's deadline is the call's own time-out; one earlier is the backend's.
constexpr std::chrono::milliseconds kDeadlineClockSlack{100};

// What one finished call yields, from its context, its status and its response message (when one
// came).
RawResult outcome(const grpc::ClientContext& context, const grpc::Status& status, const grpc::ByteBuffer* response) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      std::chrono::system_clock::now() + kDeadlineClockSlack >= context.deadline()) {
    return std::unexpected(timeout_expired());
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

// The end of a call as its caller hears of it. gRPC ends a call at its deadline, except on a
// connection that went silent with the call's bytes still unsent: there the call ends only when
// the transport gives up, at its keep-alive watchdog, tens of seconds later. So the deadline has an
// alarm of its own, and whichever comes first, the alarm or gRPC's end, reports the outcome; the
// call's remains are released at gRPC's end in any case.
class CallEnd {
 public:
  explicit CallEnd(CallEnds ends)
      : outcome_(std::make_shared<Outcome>(std::move(ends.outcome))), release_(std::move(ends.release)) {}

  // Sets the alarm for the context's deadline, once the interceptor has set it.
  void watch(const grpc::ClientContext& context) {
    const auto deadline = context.deadline();
    if (deadline == std::chrono::system_clock::time_point::max()) return;
    // Weak: the alarm may go off after the call is gone, when its cancellation is delivered.
    alarm_.Set(deadline, [weak = std::weak_ptr(outcome_)](bool fired) {
      if (!fired) return;
      if (const auto outcome = weak.lock()) outcome->report(std::unexpected(timeout_expired()));
    });
  }

  // gRPC has ended the call: reports its outcome unless the alarm did, then hands over the call.
  void ended(RawResult result, CallRemains remains) {
    outcome_->report(std::move(result));
    auto release = std::move(release_);
    release(std::move(remains));
  }

 private:
  // Shared with the alarm, which may go off on another thread while gRPC ends the call.
  struct Outcome {
    explicit Outcome(std::move_only_function<void(RawResult)> report) : pending(std::move(report)) {}
    void report(RawResult result) {
      std::move_only_function<void(RawResult)> once;
      {
        std::lock_guard lock(mutex);
        once = std::move(pending);
        pending = nullptr;
      }
      if (once) once(std::move(result));
    }
    std::mutex mutex;
    std::move_only_function<void(RawResult)> pending;
  };

  std::shared_ptr<Outcome> outcome_;
  std::move_only_function<void(CallRemains)> release_;
  grpc::Alarm alarm_;
};

// One call as a bidirectional stream: the requests are written one after the other, then the
// request stream ends; at the same time the first response message is read. Once gRPC reports
// the call done, the reactor hands itself over with the outcome.
//
// The request metadata travels with the first message, every message but the last is only
// buffered, and the last one ends the request stream: a stream of any length goes out in as few
// writes as its size allows, each message still a message of its own.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  CallReactor(std::vector<std::string> requests, CallEnds ends)
      : requests_(std::move(requests)), end_(std::move(ends)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path) {
    if (interceptor) interceptor(context_);
    end_.watch(context_);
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
    end_.ended(outcome(context_, status, got_message_ ? &response_ : nullptr),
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
  CallEnd end_;
};

// A call of exactly one request as gRPC's unary call: on the wire the same as a stream of that one
// message, but sent, answered and reported in one step instead of one per stage.
class SingleCall {
 public:
  SingleCall(const std::string& request, CallEnds ends) : request_(byte_buffer(request)), end_(std::move(ends)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path) {
    if (interceptor) interceptor(context_);
    end_.watch(context_);
    grpc::GenericStub stub(std::move(channel));
    stub.UnaryCall(&context_, std::string(path), grpc::StubOptions(), &request_, &response_,
                   [this](const grpc::Status& status) { finish(status); });
  }

 private:
  void finish(const grpc::Status& status) {
    // gRPC leaves the response empty (not valid) when the call brought no message.
    end_.ended(outcome(context_, status, response_.Valid() ? &response_ : nullptr),
               CallRemains(this, [](void* call) { delete static_cast<SingleCall*>(call); }));
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  CallEnd end_;
};

}  // namespace

void start_call(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path,
                std::vector<std::string> requests, CallEnds ends) {
  if (requests.size() == 1) {
    auto* call = new SingleCall(requests.front(), std::move(ends));
    call->start(std::move(channel), interceptor, path);
    return;
  }
  auto* reactor = new CallReactor(std::move(requests), std::move(ends));
  reactor->start(std::move(channel), interceptor, path);
}

}  // namespace vk::grpc_client::detail
