#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/client_interceptor.h>

#include "fake_backend/fake_backend.h"
#include "fake_backend/relay.h"
#include "grpc-client/channel.h"
#include "grpc-client/services.h"
#include "protocol-client/wire.h"
#include "runtime/runtime.h"
#include "test-files/test_files.h"
#include "watched_executor.h"

// The clock through which gRPC reads every clock, as its library exports it; its own tests replace
// it. The header that declares it is not installed.
extern gpr_timespec (*gpr_now_impl)(gpr_clock_type clock_type);
// Wakes gRPC's timer thread, which then waits anew for its next timer; exported by its library,
// declared in a header that is not installed.
void grpc_kick_poller();

namespace vk::grpc_client {
namespace {

// While it lives, gRPC reads the system clock `by` later (earlier, when negative) than it is; its
// monotonic clock is left as it is.
//
// gRPC waits for a deadline on its monotonic clock by converting it to the system clock through
// this clock, while the wait itself runs on the real system clock: a wait begun while the clock is
// moved ahead lasts that much longer. Its timer thread may begin one meanwhile, and would then
// sleep past every timer of later calls in this process (their deadlines and alarms with them),
// as after a real system clock set back, so it is woken to wait anew once the clock is back.
class SystemClockJump {
 public:
  explicit SystemClockJump(std::chrono::seconds by) {
    g_jump_seconds = by.count();
    real_ = std::exchange(gpr_now_impl, &jumped_now);
    g_real_now = real_;
  }
  ~SystemClockJump() {
    gpr_now_impl = real_;
    grpc_kick_poller();
  }
  SystemClockJump(const SystemClockJump&) = delete;
  SystemClockJump& operator=(const SystemClockJump&) = delete;

 private:
  static gpr_timespec jumped_now(gpr_clock_type clock) {
    gpr_timespec now = g_real_now.load()(clock);
    if (clock == GPR_CLOCK_REALTIME) now.tv_sec += g_jump_seconds.load();
    return now;
  }
  static inline std::atomic<gpr_timespec (*)(gpr_clock_type)> g_real_now{nullptr};
  static inline std::atomic<std::int64_t> g_jump_seconds{0};
  gpr_timespec (*real_)(gpr_clock_type);
};

using fake_backend::FakeBackend;
using fake_backend::Reply;
using protocol::encode;
using protocol::kCheckDeprecationPath;
using protocol::kPingPath;
using protocol::kSaveTextualAnswerPath;
using protocol::kStreamClientLogPath;
using runtime::testing::ExecutorWatch;
using runtime::testing::WatchedExecutor;

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeBackend::start();
    ASSERT_TRUE(started) << started.error();
    backend = std::move(*started);
  }

  std::unique_ptr<FakeBackend> backend;
};

std::string outcome(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

TEST_F(Services, PingSendsOneEmptyMessage) {
  IntServerServiceClient client(backend->channel());
  auto result = client.ping(PingRequest{}, asio::use_future).get();
  ASSERT_TRUE(result) << outcome(result.error());
  const auto calls = backend->calls(kPingPath);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].messages, std::vector<std::string>{""});
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0U);
}

TEST_F(Services, TheInterceptorAddsTheTokenAndMetadataComesBack) {
  CheckDeprecationResponse deprecated;
  deprecated.set_is_deprecated(true);
  Reply reply = Reply::with(deprecated);
  reply.initial_metadata.emplace("x-initial", "1");
  reply.trailing_metadata.emplace("x-trailing", "2");
  backend->script(kCheckDeprecationPath, {reply});

  AssignmentServiceClient client(
      backend->channel(), [](grpc::ClientContext& context) { context.AddMetadata("authorization", "Bearer token 1"); });
  CheckDeprecationRequest request;
  request.set_exam_id(42);
  request.set_student_email("a@b.example");
  auto result = client.check_deprecation(request, asio::use_future).get();
  ASSERT_TRUE(result) << outcome(result.error());
  EXPECT_TRUE(result->message.is_deprecated());
  EXPECT_EQ(result->metadata.find("x-initial")->second, "1");
  EXPECT_EQ(result->metadata.find("x-trailing")->second, "2");

  const auto calls = backend->calls(kCheckDeprecationPath);
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer token 1");
  EXPECT_EQ(calls[0].decoded<CheckDeprecationRequest>().at(0).student_email(), "a@b.example");
}

// Waits for a call's outcome; a call that is still open after a generous limit (beyond its own
// deadline, if it has one) fails the test.
template <typename T>
CallResult<T> await_outcome(std::future<CallResult<T>> pending, std::chrono::milliseconds deadline = {}) {
  const auto limit = deadline + test_files::wait_limit();
  if (pending.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end within " << limit.count() << " ms";
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "still open"));
  }
  return pending.get();
}

TEST_F(Services, ClientStreamsSendEveryMessageInOrder) {
  EventServiceClient client(backend->channel());
  // Beside empty and short streams, a batch of the upload's size whose bytes fill gRPC's write
  // buffer several times over.
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{0, 0}, {3, 0}, {200, 1000}};
  for (const auto& [count, padding] : shapes) {
    std::vector<StreamClientLogRequest> batch(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch[i].mutable_entry()->set_index(static_cast<std::int64_t>(i) + 1);
      batch[i].mutable_entry()->set_message(std::string(padding, 'x'));
    }
    auto result = await_outcome(client.stream_client_log(batch, asio::use_future));
    ASSERT_TRUE(result) << outcome(result.error());
  }
  const auto calls = backend->calls(kStreamClientLogPath);
  ASSERT_EQ(calls.size(), shapes.size());
  EXPECT_TRUE(calls[0].messages.empty());
  for (std::size_t k = 1; k < shapes.size(); ++k) {
    const auto sent = calls[k].decoded<StreamClientLogRequest>();
    ASSERT_EQ(sent.size(), shapes[k].first);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].entry().index(), static_cast<std::int64_t>(i) + 1);
  }
  const auto first = calls[1].decoded<StreamClientLogRequest>().at(0);
  EXPECT_EQ(calls[1].messages[0], encode(first));

  AssignmentServiceClient assignment(backend->channel());
  SaveTextualAnswerRequest answer;
  answer.set_exam_id(5);
  auto saved = assignment.save_textual_answer(std::span(&answer, 1), asio::use_future).get();
  ASSERT_TRUE(saved) << outcome(saved.error());
  EXPECT_EQ(backend->calls(kSaveTextualAnswerPath).at(0).decoded<SaveTextualAnswerRequest>().at(0).exam_id(), 5);
}

TEST_F(Services, ResponsesThatFailGiveTheirStatus) {
  struct Case {
    std::string name;
    Reply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no message", Reply::without_message(), "13 Missing response message."},
      {"wrong wire type", Reply::raw(std::string("\x0a\x00", 2)),
       "13 failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"malformed body", Reply::raw("\x08"),
       "13 failed to decode Protobuf message: CheckDeprecationResponse.is_deprecated: invalid varint"},
      {"backend status", Reply::status(grpc::StatusCode::UNAVAILABLE, "backend down"), "14 backend down"},
      {"status wins over a message", Reply::raw("\x08\x01").status(grpc::StatusCode::PERMISSION_DENIED, "no"), "7 no"},
      {"unknown field skipped, after a pause", Reply::raw("\x10\x05").after(std::chrono::milliseconds(5)), "ok false"},
  };
  AssignmentServiceClient client(backend->channel());
  for (const auto& c : cases) {
    backend->script(kCheckDeprecationPath, {c.reply});
    auto result = client.check_deprecation(CheckDeprecationRequest{}, asio::use_future).get();
    EXPECT_EQ(
        result ? std::string("ok ") + (result->message.is_deprecated() ? "true" : "false") : outcome(result.error()),
        c.expected)
        << c.name;
  }
}

// Each case on a backend of its own, so that no reply can answer another case's call; a call that
// is answered has all the time a slow machine needs, and the one that is never answered a short
// deadline, which it reaches however slow the machine.
TEST_F(Services, StreamsOfSeveralMessagesThatFailGiveTheirStatus) {
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds deadline;
    std::string expected;
  };
  const auto answered = test_files::wait_limit();
  const std::vector<Case> cases = {
      {"no message", Reply::without_message(), answered, "13 Missing response message."},
      {"backend status", Reply::status(grpc::StatusCode::UNAVAILABLE, "backend down"), answered, "14 backend down"},
      {"never answered", Reply::never(), std::chrono::milliseconds(500), "1 Timeout expired"},
  };
  const std::vector<StreamClientLogRequest> batch(2);
  for (const auto& c : cases) {
    auto fresh = FakeBackend::start();
    ASSERT_TRUE(fresh) << fresh.error();
    backend = std::move(*fresh);
    backend->script(kStreamClientLogPath, {c.reply});
    EventServiceClient client(backend->channel(), [&](grpc::ClientContext& context) {
      context.set_deadline(std::chrono::system_clock::now() + c.deadline);
    });
    auto result = await_outcome(client.stream_client_log(batch, asio::use_future), c.deadline);
    EXPECT_EQ(result ? std::string("ok") : outcome(result.error()), c.expected) << c.name;
  }
}

TEST_F(Services, CountsConcurrentStreamsAndReleasesHeldReplies) {
  constexpr std::size_t kCalls = 4;
  std::vector<Reply> held(kCalls, Reply::raw("").held());
  backend->script(kStreamClientLogPath, held);
  EventServiceClient client(backend->channel());
  std::vector<std::future<CallResult<StreamClientLogResponse>>> pending;
  for (std::size_t i = 0; i < kCalls; ++i) pending.push_back(client.stream_client_log({}, asio::use_future));
  ASSERT_TRUE(backend->wait_for_calls(kCalls));
  EXPECT_EQ(backend->open_calls(), kCalls);
  backend->release();
  for (auto& call : pending) {
    auto result = call.get();
    EXPECT_TRUE(result) << outcome(result.error());
  }
  EXPECT_EQ(backend->peak_open_calls(), kCalls);
}

TEST_F(Services, CopiesOfAStubShareOneConnection) {
  IntServerServiceClient original(backend->channel());
  const IntServerServiceClient copy = original;
  IntServerServiceClient other(backend->channel());
  for (const IntServerServiceClient* client :
       std::initializer_list<const IntServerServiceClient*>{&original, &copy, &other}) {
    auto result = client->ping(PingRequest{}, asio::use_future).get();
    ASSERT_TRUE(result) << outcome(result.error());
  }
  const auto calls = backend->calls(kPingPath);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].peer, calls[1].peer);
  EXPECT_NE(calls[0].peer, calls[2].peer);
}

TEST_F(Services, ADeadlineFromTheInterceptorEndsAsTimeoutExpired) {
  backend->script(kPingPath, {Reply::never()});
  IntServerServiceClient client(backend->channel(), [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  });
  auto result = client.ping(PingRequest{}, asio::use_future).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(outcome(result.error()), "1 Timeout expired");
}

// A DEADLINE_EXCEEDED that ends the call just before its deadline reads as passed here is the
// call's own time-out, as gRPC may end it so; one that the backend sends long before is its own.
// The reply sent at once has a deadline that a busy machine cannot reach before it arrives.
TEST_F(Services, ADeadlineExceededJustBeforeTheDeadlineIsTheCallsOwnTimeOut) {
  constexpr auto kDeadline = std::chrono::milliseconds(2000);
  const struct {
    const char* name;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds reply_after;
    const char* expected;
  } cases[] = {
      {"40 ms before the deadline", kDeadline, kDeadline - std::chrono::milliseconds(40), "1 Timeout expired"},
      {"at once", test_files::wait_limit(), std::chrono::milliseconds(0), "4 the backend's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->script(kPingPath,
                    {Reply::status(grpc::StatusCode::DEADLINE_EXCEEDED, "the backend's own").after(c.reply_after)});
    IntServerServiceClient client(backend->channel(), [&](grpc::ClientContext& context) {
      context.set_deadline(std::chrono::system_clock::now() + c.deadline);
    });
    auto result = client.ping(PingRequest{}, asio::use_future).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(outcome(result.error()), c.expected);
  }
}

// Notes the thread on which the channel that owns it goes.
class ChannelEndWatch final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  struct Gone {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::thread::id> on;
  };
  explicit ChannelEndWatch(std::shared_ptr<Gone> gone) : gone_(std::move(gone)) {}
  ~ChannelEndWatch() override {
    std::lock_guard lock(gone_->mutex);
    gone_->on = std::this_thread::get_id();
    gone_->changed.notify_all();
  }
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return nullptr;
  }

 private:
  std::shared_ptr<Gone> gone_;
};

// A caller ends the context its executor serves as soon as its handler has run, and the call's
// client and channel are gone by the call's end, so that the call's remains hold the channel's
// last reference. Nothing of the executor is touched after the handler ran, and the channel goes
// neither on gRPC's thread that reported the outcome nor on the caller's: for a call of one
// request (gRPC's unary call) and for a longer stream.
TEST_F(Services, ACallsEndTouchesNothingOfTheCallerAfterItsHandlerAndLetsTheChannelGoOnItsOwnThread) {
  std::size_t calls = 0;
  for (const std::size_t requests : {1, 2}) {
    SCOPED_TRACE(std::to_string(requests) + " requests");
    backend->script(kStreamClientLogPath, {Reply::raw("").held()});
    const auto watch = std::make_shared<ExecutorWatch>();
    const auto channel_gone = std::make_shared<ChannelEndWatch::Gone>();
    asio::io_context caller;
    auto work = asio::make_work_guard(caller);
    std::thread running([&] { caller.run(); });
    const std::thread::id caller_thread = running.get_id();
    struct Join {
      std::thread& thread;
      asio::io_context& context;
      ~Join() {
        context.stop();
        thread.join();
      }
    } join{running, caller};
    {
      grpc::SslCredentialsOptions tls;
      tls.pem_root_certs = backend->ca_certificate();
      std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> watches;
      watches.push_back(std::make_unique<ChannelEndWatch>(channel_gone));
      const EventServiceClient client(grpc::experimental::CreateCustomChannelWithInterceptors(
          backend->target(), grpc::SslCredentials(tls), grpc::ChannelArguments(), std::move(watches)));
      const std::vector<StreamClientLogRequest> batch(requests);
      client.stream_client_log(batch, asio::bind_executor(WatchedExecutor(caller.get_executor(), watch),
                                                          [&work, watch](CallResult<StreamClientLogResponse> result) {
                                                            EXPECT_TRUE(result) << outcome(result.error());
                                                            std::lock_guard lock(watch->mutex);
                                                            watch->handler_ran = true;
                                                            watch->changed.notify_all();
                                                            work.reset();  // the caller's context may end now
                                                          }));
      ASSERT_TRUE(backend->wait_for_calls(++calls)) << "the call did not reach the backend";
    }
    {
      std::lock_guard lock(channel_gone->mutex);
      ASSERT_FALSE(channel_gone->on.has_value()) << "the open call holds no reference to its channel";
    }
    backend->release();
    {
      std::unique_lock lock(watch->mutex);
      ASSERT_TRUE(watch->changed.wait_for(lock, test_files::wait_limit(), [&] { return watch->handler_ran; }))
          << "the call's handler did not run";
      ASSERT_TRUE(watch->changed.wait_for(lock, test_files::wait_limit(), [&] { return watch->live_copies == 0; }))
          << watch->live_copies << " copies of the caller's executor were not let go";
      EXPECT_FALSE(watch->dropped_after_handler) << "a copy of the caller's executor went after its handler ran";
      ASSERT_TRUE(watch->posted_from.has_value());
    }
    std::unique_lock lock(channel_gone->mutex);
    ASSERT_TRUE(channel_gone->changed.wait_for(lock, test_files::wait_limit(), [&] {
      return channel_gone->on.has_value();
    })) << "the channel was not let go";
    EXPECT_NE(*channel_gone->on, *watch->posted_from) << "the channel went on gRPC's thread that reported the outcome";
    EXPECT_NE(*channel_gone->on, caller_thread) << "the channel went on the caller's thread";
  }
}

// The system clock jumps during a call (a time server's correction, a person setting the clock):
// the backend's own DEADLINE_EXCEEDED, long before the call's deadline, stays its own. gRPC reads
// the system clock through gpr_now_impl, which its own tests replace as this one does; the reply
// is held until the clock has jumped.
using SystemClockJumps = Services;
TEST_F(SystemClockJumps, ADeadlineExceededIsJudgedOnGrpcsMonotonicClockWhateverTheSystemClockDoes) {
  const struct {
    const char* name;
    std::chrono::hours jump;
  } cases[] = {{"an hour ahead", std::chrono::hours(1)}, {"an hour back", std::chrono::hours(-1)}};
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->script(kPingPath, {Reply::status(grpc::StatusCode::DEADLINE_EXCEEDED, "the backend's own").held()});
    IntServerServiceClient client(backend->channel(), [&](grpc::ClientContext& context) {
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    });
    auto pending = client.ping(PingRequest{}, asio::use_future);
    ASSERT_TRUE(backend->wait_for_calls(++calls)) << "the ping did not reach the backend";
    {
      const SystemClockJump jump(c.jump);
      const auto moved =
          gpr_now(GPR_CLOCK_REALTIME).tv_sec -
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(std::chrono::seconds(c.jump).count()), 60)
          << "gRPC's system clock did not move";
      backend->release();
      ASSERT_EQ(pending.wait_for(test_files::wait_limit()), std::future_status::ready) << "the ping did not end";
    }
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(outcome(result.error()), "4 the backend's own");
  }
}

// On a connection that went silent with a batch's bytes still unsent, gRPC ends the call only when
// the transport gives up, tens of seconds after its deadline: the call still ends at its deadline,
// silent from its start or from the middle of its stream, alone or among others. The connection is
// the application's own kind of channel, through a relay that goes silent.
//
// The connection must be silent before the deadline: until then the backend, which holds the
// deadline the call carried and reads it on its own clock, may end the call itself, and its
// DEADLINE_EXCEEDED would pass. So "in the middle" is after the first megabyte of the calls, not
// after a time: on a busy machine, starting eight large batches one after the other takes longer
// than the first one's deadline. It can even take longer than the transport waits for the silent
// peer (counted from the first call's bytes at the earliest): a call begun so late that its
// deadline comes after that may end as the connection's UNAVAILABLE instead, as it should.
TEST_F(Services, ADeadlineHoldsOnASilentConnection) {
  static constexpr auto kDeadline = std::chrono::seconds(2);
  runtime::Runtime rt{2};
  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t entry_bytes;
    std::size_t calls;
    bool silent_from_start;
  };
  const Case cases[] = {
      {"a large batch, silent from its start", 200, 60'000, 1, true},
      {"a large batch, silent in the middle", 200, 60'000, 1, false},
      {"eight large batches", 200, 60'000, 8, false},
      {"eight small batches", 200, 2'000, 8, false},
      {"one large message (a unary call)", 1, 12'000'000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = fake_backend::Relay::start(backend->port());
    ASSERT_TRUE(relay) << relay.error();
    auto channel = rt.block_on(create_channel((*relay)->uri(), {.roots = backend->ca_certificate()}));
    ASSERT_TRUE(channel) << channel.error().message();
    std::vector<StreamClientLogRequest> batch(c.entries);
    for (auto& request : batch) request.mutable_entry()->set_message(std::string(c.entry_bytes, 'x'));
    EventServiceClient client(*channel, [](grpc::ClientContext& context) {
      context.set_deadline(std::chrono::system_clock::now() + kDeadline);
    });
    backend->script(kStreamClientLogPath, std::vector<Reply>(c.calls, Reply::never()));
    if (c.silent_from_start) {
      (*relay)->go_silent();
    } else {
      (*relay)->go_silent_after(1 << 20);
    }
    const auto transport_gives_up = std::chrono::steady_clock::now() + kKeepAliveTimeout;
    struct Pending {
      std::future<CallResult<StreamClientLogResponse>> outcome;
      bool deadline_first;  // its deadline comes before the transport can give up
    };
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < c.calls; ++i) {
      auto call = client.stream_client_log(batch, asio::use_future);
      pending.push_back({std::move(call), std::chrono::steady_clock::now() + kDeadline < transport_gives_up});
    }
    // Well before the transport gives up on the connection.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      ASSERT_EQ(pending[i].outcome.wait_until(limit), std::future_status::ready)
          << "the call did not end at its deadline";
      const auto result = pending[i].outcome.get();
      ASSERT_FALSE(result);
      const std::string ended = outcome(result.error());
      if (pending[i].deadline_first) {
        EXPECT_EQ(ended, "1 Timeout expired");
      } else {
        EXPECT_TRUE(ended == "1 Timeout expired" || ended.starts_with("14 ")) << ended;
      }
    }
  }
}

TEST_F(Services, UnknownMethodsAreUnimplemented) {
  // A call to a path that the backend does not serve fails (the lockdown stub offers no method).
  struct Probe : ServiceClient {
    using ServiceClient::ServiceClient;
    auto unknown() const {
      return call<PingResponse>("/lockdown.service.v1.LockdownService/Nothing", std::span<const PingRequest>(),
                                asio::use_future);
    }
  };
  auto result = Probe(backend->channel()).unknown().get();
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(Services, ACallThatIsNeverAnsweredEndsWhenTheBackendStops) {
  backend->script(kPingPath, {Reply::never()});
  IntServerServiceClient client(backend->channel());
  auto pending = client.ping(PingRequest{}, asio::use_future);
  ASSERT_TRUE(backend->wait_for_calls(1));
  backend.reset();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().error_code(), grpc::StatusCode::OK);
}

TEST_F(Services, CompletesOnTheCallersExecutor) {
  asio::io_context io;
  IntServerServiceClient client(backend->channel());
  bool answered = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await client.ping(PingRequest{}, asio::use_awaitable);
        answered = result.has_value() && io.get_executor().running_in_this_thread();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace vk::grpc_client
