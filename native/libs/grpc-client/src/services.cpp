#include "grpc-client/services.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

namespace vk::grpc_client::detail {

namespace {

// The status of a call whose deadline passed before its end.
grpc::Status timeout_expired() { return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"); }

// A DEADLINE_EXCEEDED this close to the call's deadline, or later, is the call's own time-out: gRPC
// keeps the deadline in whole milliseconds, and a backend that ends the call at the deadline the
// call carried reads it on its own clock. One earlier is the backend's own status.
constexpr gpr_timespec kDeadlineSlack{0, 100'000'000, GPR_TIMESPAN};

// What one finished call yields, from its context, its status, its response message (when one
// came) and whether its deadline had (nearly) passed when it ended.
RawResult outcome(const grpc::ClientContext& context, const grpc::Status& status, const grpc::ByteBuffer* response,
                  bool deadline_reached) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && deadline_reached)
    return std::unexpected(timeout_expired());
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

// What keeps a finished call's resources (and so possibly its channel) alive.
using CallRemains = std::shared_ptr<void>;

// Lets the remains of finished calls go on a thread of its own, which lives as long as the
// process, as gRPC's threads do. Not on a gRPC thread: dropping a channel's last reference there
// tears down the completion queue that thread serves. And not on the caller's executor, which may
// be gone by then: gRPC ends a call whose outcome its deadline gave long after that outcome.
void release(CallRemains remains) {
  struct Releaser {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<CallRemains> pending;
  };
  // Never destroyed: gRPC may end a call while the process exits.
  static Releaser* const releaser = [] {
    auto* created = new Releaser;
    std::thread([created] {
      std::unique_lock lock(created->mutex);
      for (;;) {
        created->added.wait(lock, [created] { return !created->pending.empty(); });
        auto taken = std::move(created->pending);
        created->pending.clear();
        lock.unlock();
        taken.clear();
        lock.lock();
      }
    }).detach();
    return created;
  }();
  {
    std::lock_guard lock(releaser->mutex);
    releaser->pending.push_back(std::move(remains));
  }
  releaser->added.notify_one();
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
  explicit CallEnd(CallOutcome outcome) : outcome_(std::make_shared<Outcome>(std::move(outcome))) {}

  // Sets the alarm for the context's deadline, once the interceptor has set it. The deadline moves
  // to the monotonic clock on which gRPC keeps it, once: gRPC, the alarm and deadline_reached then
  // read one and the same deadline on one clock, whatever the system clock does meanwhile.
  void watch(grpc::ClientContext& context) {
    const gpr_timespec given = context.raw_deadline();
    if (given.tv_sec == gpr_inf_future(given.clock_type).tv_sec) return;
    deadline_ = gpr_convert_clock_type(given, GPR_CLOCK_MONOTONIC);
    context.set_deadline(deadline_);
    // Weak: the alarm may go off after the call is gone, when its cancellation is delivered.
    alarm_.Set(deadline_, [weak = std::weak_ptr(outcome_)](bool fired) {
      if (!fired) return;
      if (const auto outcome = weak.lock()) outcome->report(std::unexpected(timeout_expired()));
    });
  }

  // Whether the call's deadline has passed, or nearly (kDeadlineSlack).
  bool deadline_reached() const {
    return gpr_time_cmp(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), kDeadlineSlack), deadline_) >= 0;
  }

  // gRPC has ended the call: reports its outcome unless the alarm did, then lets the call go.
  void ended(RawResult result, CallRemains remains) {
    outcome_->report(std::move(result));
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
  gpr_timespec deadline_ = gpr_inf_future(GPR_CLOCK_MONOTONIC);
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
  CallReactor(std::vector<std::string> requests, CallOutcome outcome)
      : requests_(std::move(requests)), end_(std::move(outcome)) {}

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
    end_.ended(outcome(context_, status, got_message_ ? &response_ : nullptr, end_.deadline_reached()),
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
  SingleCall(const std::string& request, CallOutcome outcome)
      : request_(byte_buffer(request)), end_(std::move(outcome)) {}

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
    end_.ended(outcome(context_, status, response_.Valid() ? &response_ : nullptr, end_.deadline_reached()),
               CallRemains(this, [](void* call) { delete static_cast<SingleCall*>(call); }));
  }

  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  CallEnd end_;
};

}  // namespace

void start_call(std::shared_ptr<grpc::Channel> channel, const RequestInterceptor& interceptor, std::string_view path,
                std::vector<std::string> requests, CallOutcome outcome) {
  if (requests.size() == 1) {
    auto* call = new SingleCall(requests.front(), std::move(outcome));
    call->start(std::move(channel), interceptor, path);
    return;
  }
  auto* reactor = new CallReactor(std::move(requests), std::move(outcome));
  reactor->start(std::move(channel), interceptor, path);
}

}  // namespace vk::grpc_client::detail
