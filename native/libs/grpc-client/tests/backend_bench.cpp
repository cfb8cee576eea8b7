// The backend connection against the in-process TLS test backend on loopback, each beside the same
// calls made by a plain gRPC client (the callback API on a channel of its own) to the same backend,
// in alternating rounds (ours, plain, ours, plain, ...), with medians and their ratio:
// - one answer save through the manager's authenticated query beside one plain unary call of the
//   same message with the same metadata;
// - the upload of 100,000 log entries through the manager (500 client-streaming calls of 200
//   entries, eight in flight) beside the same 500 calls, eight in flight, written with the same
//   write options, by the plain client;
// - what one ping cycle pays every 5 s while the backend is out of reach: two re-initialisations
//   in a row, whose four channels find the address refusing, with the roots the application
//   trusts (the system's and the built-in one), beside the eight plain channels that two plain
//   rebuilds build to the same address with gRPC's own default roots, each waited for until its
//   connection fails: the CPU time of the whole process per cycle.
// Each side starts its calls on a thread of its own and learns of their end there: ours on the
// runtime's workers, the plain client on the benchmark's thread.

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <sys/resource.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench_ratios/interleaved.h"
#include "fake_backend/fake_backend.h"
#include "grpc-client/channel.h"
#include "grpc-client/network_manager.h"
#include "protocol-client/methods.h"
#include "protocol-client/wire.h"
#include "runtime/runtime.h"

namespace {

using namespace vk;
using grpc_client::LogBatch;
using grpc_client::ManagerHandle;
using grpc_client::NetworkManager;
using grpc_client::SharedNetworkManager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kBatchSize = 200;
constexpr std::size_t kInFlight = grpc_client::kBatchPool;
constexpr std::string_view kToken = "bench-token";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct World {
  World() {
    auto started = fake_backend::FakeBackend::start();
    if (!started) throw std::runtime_error(started.error());
    backend = std::move(*started);
    backend->point_environment_here();
    rt.block_on(prepare(shared));
  }

  static asio::awaitable<void> prepare(ManagerHandle shared) {
    auto manager = co_await shared->lock();
    co_await manager->re_init();
    if (auto built = co_await manager->create_authenticated_client(std::string(kToken)); !built)
      throw std::runtime_error(built.error().message());
  }

  runtime::Runtime rt{4};
  std::unique_ptr<fake_backend::FakeBackend> backend;
  ManagerHandle shared = std::make_shared<SharedNetworkManager>();
};

protocol::SaveTextualAnswerRequest answer() {
  protocol::SaveTextualAnswerRequest request;
  request.set_exam_id(42);
  request.set_student_id(7);
  auto* block = request.mutable_answer()->add_answer_blocks();
  block->set_body(std::string(2000, 'a'));
  block->set_word_count(300);
  return request;
}

std::vector<LogBatch> batches() {
  std::vector<LogBatch> all(kEntries / kBatchSize);
  for (std::size_t i = 0; i < kEntries; ++i) {
    auto& entry = *all[i / kBatchSize].emplace_back().mutable_entry();
    entry.set_session_id("3f0c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
    entry.set_index(static_cast<std::int64_t>(i));
    entry.set_message(fmt::format("log line {} with some text about what happened", i));
    entry.set_client_version("25.3.6");
  }
  return all;
}

// What ours sends with every call: the request deadline, and the token on the assignment service.
void like_ours(grpc::ClientContext& context, bool authenticated) {
  context.set_deadline(std::chrono::system_clock::now() + grpc_client::kRequestTimeout);
  if (authenticated) context.AddMetadata("authorization", fmt::format("Bearer {}", kToken));
}

grpc::ByteBuffer serialized(const google::protobuf::Message& message) {
  grpc::Slice slice(protocol::encode(message));
  return grpc::ByteBuffer(&slice, 1);
}

// ---- answer save ----

asio::awaitable<std::vector<double>> save_round(ManagerHandle shared, const protocol::SaveTextualAnswerRequest& request,
                                                int calls) {
  const auto save = [](grpc_client::AssignmentServiceClient& client, protocol::SaveTextualAnswerRequest copy) {
    return client.save_textual_answer(std::span(&copy, 1), asio::use_awaitable);
  };
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    auto manager = co_await shared->lock();  // each save takes the manager, as the application's do
    auto outcome = co_await manager->query_authenticated_client(request, save);
    if (!outcome) throw std::runtime_error("save failed: " + outcome.error().error_message());
    times.push_back(seconds_since(start));
  }
  co_return times;
}

// One plain unary call of the message, awaited on the calling thread.
bool plain_save(grpc::GenericStub& stub, const protocol::SaveTextualAnswerRequest& request) {
  grpc::ClientContext context;
  like_ours(context, true);
  const grpc::ByteBuffer sent = serialized(request);
  grpc::ByteBuffer received;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<grpc::Status> status;
  stub.UnaryCall(&context, std::string(protocol::kSaveTextualAnswerPath), grpc::StubOptions(), &sent, &received,
                 [&](grpc::Status outcome) {
                   std::lock_guard lock(mutex);
                   status = std::move(outcome);
                   ended.notify_one();
                 });
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return status.has_value(); });
  return status->ok() && received.Valid();
}

void compare_saves(World& w) {
  constexpr int kRounds = 40, kCallsPerRound = 50;
  grpc::GenericStub stub(w.backend->channel());
  const auto request = answer();
  std::vector<double> ours, plain;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms both sides up
    auto our_times = w.rt.block_on(save_round(w.shared, request, kCallsPerRound));
    std::vector<double> plain_times;
    for (int i = 0; i < kCallsPerRound; ++i) {
      const auto start = Clock::now();
      if (!plain_save(stub, request)) throw std::runtime_error("plain save failed");
      plain_times.push_back(seconds_since(start));
    }
    if (round < 0) continue;
    ours.insert(ours.end(), our_times.begin(), our_times.end());
    plain.insert(plain.end(), plain_times.begin(), plain_times.end());
  }
  const double a = median(ours), b = median(plain);
  fmt::print(
      "answer save round trip: ours {:.1f} µs, plain unary call {:.1f} µs (medians of {} calls each in {} "
      "alternating rounds); ours / plain: {:.2f} (goal: at most 1.2)\n",
      a * 1e6, b * 1e6, ours.size(), kRounds, a / b);
}

// ---- log upload ----

asio::awaitable<bool> upload_once(ManagerHandle shared, std::vector<LogBatch> all) {
  auto outcomes = co_await grpc_client::batch_query_event_client(std::move(shared), std::move(all),
                                                                 NetworkManager::stream_batch);
  for (const auto& outcome : outcomes)
    if (!outcome) co_return false;
  co_return true;
}

// The plain client's upload: one client-streaming call per batch, each message written once the
// previous write is done, at most eight calls open; a finished call is reported to the thread
// that runs the upload, which starts the next. Its writes take the options ours takes: the
// metadata goes with the first message, every message but the last is only buffered, and the last
// one ends the request stream.
class PlainUpload {
 public:
  PlainUpload(grpc::GenericStub& stub, const std::vector<LogBatch>& batches) : stub_(stub), batches_(batches) {}

  bool run() {
    std::vector<std::unique_ptr<BatchCall>> calls;
    std::size_t next = 0, open = 0, failed = 0;
    std::unique_lock lock(mutex_);
    while (next < batches_.size() || open > 0) {
      while (open < kInFlight && next < batches_.size()) {
        calls.push_back(std::make_unique<BatchCall>(*this, batches_[next++]));
        ++open;
        lock.unlock();
        calls.back()->start(stub_);
        lock.lock();
      }
      ended_.wait(lock, [&] { return !finished_.empty(); });
      for (const bool ok : finished_) failed += ok ? 0 : 1;
      open -= finished_.size();
      finished_.clear();
    }
    return failed == 0;
  }

 private:
  class BatchCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    BatchCall(PlainUpload& upload, const LogBatch& batch) : upload_(upload), batch_(batch) {}

    void start(grpc::GenericStub& stub) {
      like_ours(context_, false);
      context_.set_initial_metadata_corked(true);
      stub.PrepareBidiStreamingCall(&context_, std::string(protocol::kStreamClientLogPath), grpc::StubOptions(), this);
      StartRead(&response_);
      write_next();
      StartCall();
    }
    void OnWriteDone(bool ok) override {
      if (ok && next_ < batch_.size()) write_next();
    }
    void OnReadDone(bool ok) override { got_response_ = ok; }
    void OnDone(const grpc::Status& status) override { upload_.finished(status.ok() && got_response_); }

   private:
    void write_next() {
      request_ = serialized(batch_[next_++]);
      if (next_ == batch_.size()) return StartWriteLast(&request_, grpc::WriteOptions());
      StartWrite(&request_, grpc::WriteOptions().set_buffer_hint());
    }

    PlainUpload& upload_;
    const LogBatch& batch_;
    std::size_t next_ = 0;
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    bool got_response_ = false;
  };

  void finished(bool ok) {
    std::lock_guard lock(mutex_);
    finished_.push_back(ok);
    ended_.notify_one();
  }

  grpc::GenericStub& stub_;
  const std::vector<LogBatch>& batches_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<bool> finished_;
};

void compare_uploads(World& w) {
  constexpr int kRounds = 15;
  grpc::GenericStub stub(w.backend->channel());
  const auto all = batches();
  std::vector<double> ours, plain;
  for (int round = -1; round < kRounds; ++round) {  // round -1 warms both sides up
    auto start = Clock::now();
    if (!w.rt.block_on(upload_once(w.shared, all))) throw std::runtime_error("upload failed");
    const double our_time = seconds_since(start);
    start = Clock::now();
    if (!PlainUpload(stub, all).run()) throw std::runtime_error("plain upload failed");
    const double plain_time = seconds_since(start);
    if (round < 0) continue;
    ours.push_back(our_time);
    plain.push_back(plain_time);
  }
  const double a = median(ours), b = median(plain);
  fmt::print(
      "log upload of {} entries ({} calls of {}, {} in flight): ours {:.0f} ms, plain client {:.0f} ms "
      "(medians of {} alternating rounds); throughput ours / plain: {:.2f} (goal: at least 0.9)\n",
      kEntries, kEntries / kBatchSize, kBatchSize, kInFlight, a * 1e3, b * 1e3, kRounds, b / a);
}

// ---- a rebuild while the backend is out of reach ----

constexpr std::string_view kRefusing = "127.0.0.1:1";

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The plain client's channels to the refusing address with gRPC's default roots, each waited for
// until its connection has failed, one after the other as ours connect on the blocking pool.
bool plain_failed_channels(int count) {
  for (int i = 0; i < count; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(fmt::format("dns:///{}", kRefusing),
                                             grpc::SslCredentials(grpc::SslCredentialsOptions()), args);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    for (auto state = channel->GetState(true); state != GRPC_CHANNEL_TRANSIENT_FAILURE; state = channel->GetState(true))
      if (!channel->WaitForStateChange(state, deadline)) return false;
  }
  return true;
}

// The ping's query rebuilds the manager when its client is missing, and the ping rebuilds it again
// once the query has failed.
asio::awaitable<void> failed_ping_rebuilds(NetworkManager& manager) {
  co_await manager.re_init();
  co_await manager.re_init();
}

void compare_failed_rebuilds(World& w) {
  // The application's trust: no test authority, so the system's roots are read as it reads them.
  grpc_client::set_test_trust_anchor("");
  for (const char* variable : {"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI", "LOCKDOWN_GRPC_SERVER_URI"})
    grpc_client::set_test_variable(variable, fmt::format("https://{}", kRefusing));
  // The manager's clock moves by the ping's period before each cycle, as the ping's does.
  runtime::ManualClock clock;
  NetworkManager manager;
  manager.set_timing({&clock, {}});
  const auto ours = [&]() -> std::optional<double> {
    clock.advance(std::chrono::seconds(5));
    const double before = process_cpu_seconds();
    w.rt.block_on(failed_ping_rebuilds(manager));
    if (manager.intserver_client()) return std::nullopt;
    return process_cpu_seconds() - before;
  };
  const auto plain = [&]() -> std::optional<double> {
    const double before = process_cpu_seconds();
    if (!plain_failed_channels(8)) return std::nullopt;
    return process_cpu_seconds() - before;
  };
  vk::bench::compare_samples(
      "CPU of a failed ping cycle's two rebuilds of the four clients (ours vs eight plain channels)", ours, plain, 41);
  w.backend->point_environment_here();
}

}  // namespace

// Runs every comparison, or the one named: bench_backend [save|upload|rebuild]
int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  World w;
  fmt::print("load average at start: {}\n", vk::bench::load_average());
  if (only.empty() || only == "save") compare_saves(w);
  if (only.empty() || only == "upload") compare_uploads(w);
  if (only.empty() || only == "rebuild") compare_failed_rebuilds(w);
  fmt::print("load average at end: {}\n", vk::bench::load_average());
}
