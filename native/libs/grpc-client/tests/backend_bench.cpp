// The backend connection against the in-process TLS test backend on loopback: one answer save
// through the manager's authenticated query beside the same call made by a plain gRPC client, and
// the upload of 100,000 log entries in batches of 200 with eight in flight beside the same
// messages streamed by one plain gRPC client. Prints each ratio on its own line.

#include <benchmark/benchmark.h>

#include <map>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "bench_ratios/ratio_reporter.h"
#include "fake_backend/fake_backend.h"
#include "grpc-client/network_manager.h"
#include "protocol-client/methods.h"
#include "runtime/runtime.h"

namespace {

using namespace vk;
using grpc_client::NetworkManager;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kBatchSize = 200;

struct World {
  World() {
    auto started = fake_backend::FakeBackend::start();
    if (!started) throw std::runtime_error(started.error());
    backend = std::move(*started);
    backend->point_environment_here();
    rt.block_on(prepare(manager));
  }

  static asio::awaitable<void> prepare(NetworkManager& manager) {
    co_await manager.re_init();
    if (auto built = co_await manager.create_authenticated_client("bench-token"); !built)
      throw std::runtime_error(built.error().message());
  }

  runtime::Runtime rt{4};
  std::unique_ptr<fake_backend::FakeBackend> backend;
  NetworkManager manager;
};

World& world() {
  static World instance;
  return instance;
}

protocol::SaveTextualAnswerRequest answer() {
  protocol::SaveTextualAnswerRequest request;
  request.set_exam_id(42);
  request.set_student_id(7);
  auto* block = request.mutable_answer()->add_answer_blocks();
  block->set_body(std::string(2000, 'a'));
  block->set_word_count(300);
  return request;
}

std::vector<grpc_client::LogBatch> batches() {
  std::vector<grpc_client::LogBatch> all(kEntries / kBatchSize);
  for (std::size_t i = 0; i < kEntries; ++i) {
    auto& entry = *all[i / kBatchSize].emplace_back().mutable_entry();
    entry.set_session_id("3f0c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
    entry.set_index(static_cast<std::int64_t>(i));
    entry.set_message(fmt::format("log line {} with some text about what happened", i));
    entry.set_client_version("25.3.6");
  }
  return all;
}

// A plain gRPC client: one call on a completion queue, each step awaited before the next.
class PlainCall {
 public:
  PlainCall(grpc::GenericStub& stub, std::string_view path) {
    call_ = stub.PrepareCall(&context_, std::string(path), &queue_);
    call_->StartCall(this);
    step();
  }
  void write(const google::protobuf::Message& message) {
    grpc::Slice slice(message.SerializeAsString());
    grpc::ByteBuffer buffer(&slice, 1);
    call_->Write(buffer, this);
    step();
  }
  bool finish() {
    call_->WritesDone(this);
    step();
    grpc::ByteBuffer response;
    call_->Read(&response, this);
    step();
    grpc::Status status;
    call_->Finish(&status, this);
    step();
    return status.ok();
  }

 private:
  void step() {
    void* tag = nullptr;
    bool ok = false;
    queue_.Next(&tag, &ok);
  }
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
};

asio::awaitable<bool> save_once(NetworkManager& manager, const protocol::SaveTextualAnswerRequest& request) {
  const auto save = [](grpc_client::AssignmentServiceClient& client, protocol::SaveTextualAnswerRequest copy) {
    return client.save_textual_answer(std::span(&copy, 1), asio::use_awaitable);
  };
  auto outcome = co_await manager.query_authenticated_client(request, save);
  co_return outcome.has_value();
}

void save_round_trip(benchmark::State& state) {
  auto& w = world();
  const auto request = answer();
  for (auto _ : state)
    if (!w.rt.block_on(save_once(w.manager, request))) state.SkipWithError("save failed");
}

void save_plain_grpc(benchmark::State& state) {
  auto& w = world();
  grpc::GenericStub stub(w.backend->channel());
  const auto request = answer();
  for (auto _ : state) {
    PlainCall call(stub, protocol::kSaveTextualAnswerPath);
    call.write(request);
    if (!call.finish()) state.SkipWithError("save failed");
  }
}

asio::awaitable<bool> upload_once(NetworkManager& manager, std::vector<grpc_client::LogBatch> all) {
  auto outcomes = co_await manager.batch_query_event_client(std::move(all), NetworkManager::stream_batch);
  for (const auto& outcome : outcomes)
    if (!outcome) co_return false;
  co_return true;
}

void upload_eight_in_flight(benchmark::State& state) {
  auto& w = world();
  const auto all = batches();
  for (auto _ : state)
    if (!w.rt.block_on(upload_once(w.manager, all))) state.SkipWithError("upload failed");
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void upload_plain_grpc_one_stream(benchmark::State& state) {
  auto& w = world();
  grpc::GenericStub stub(w.backend->channel());
  const auto all = batches();
  for (auto _ : state) {
    PlainCall call(stub, protocol::kStreamClientLogPath);
    for (const auto& batch : all)
      for (const auto& request : batch) call.write(request);
    if (!call.finish()) state.SkipWithError("upload failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(save_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(save_plain_grpc)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(upload_eight_in_flight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(upload_plain_grpc_one_stream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vk::bench::RatioReporter reporter(
      {{"save_round_trip", "save_plain_grpc", "save round trip time, manager / plain gRPC call"},
       {"upload_eight_in_flight", "upload_plain_grpc_one_stream",
        "upload time for 100000 entries, eight batches in flight / one plain gRPC stream"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
