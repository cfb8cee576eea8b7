/*
 * Serves a fixed set of gRPC methods over TLS on localhost and answers them from rules and scripts
 * that a test sets. Each call gets a Reactor, which reads the request stream to its end, has
 * take_reply() record the call and choose its reply, then answers at once, after a delay, on
 * release() or not at all. Calls, scripts, held reactors and counters share the backend's mutex_,
 * and changed_ wakes the waiting methods. A reactor has a lock of its own, taken before the
 * backend's, so the backend must not call answer() while it holds mutex_.
 */
#include "fake_backend/fake_backend.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "grpc-client/channel.h"
#include "grpc-client/config.h"
#include "test_certificates/certificates.h"
#include "protocol-client/methods.h"
#include "protocol-client/wire.h"

namespace vk::fake_backend {

Reply Reply::with(const google::protobuf::Message& response) { return raw(protocol::encode(response)); }

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.body = std::move(bytes);
  return reply;
}

// Leaves the body unset, so answer() sends the status alone; raw("") would still send one message
// of zero bytes.
Reply Reply::without_message() { return Reply{}; }

Reply Reply::status(grpc::StatusCode code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.status_message = std::move(message);
  return reply;
}

// OnReadDone() starts nothing for this reply, so the call stays open until it is cancelled or the
// server shuts down.
Reply Reply::never() {
  Reply reply;
  reply.wait = Wait::Forever;
  return reply;
}

// A reply that is held or never sent ignores this delay, since OnReadDone() looks at wait first.
Reply Reply::after(std::chrono::milliseconds wait_first) && {
  delay = wait_first;
  return std::move(*this);
}

Reply Reply::held() && {
  wait = Wait::UntilReleased;
  return std::move(*this);
}

namespace {

bool is_served(std::string_view method) {
  for (const std::string_view path : {protocol::kCheckDeprecationPath, protocol::kSaveTextualAnswerPath,
                                      protocol::kStreamClientLogPath, protocol::kPingPath}) {
    if (method == path) return true;
  }
  return false;
}

}  // namespace

// One call: reads the whole request stream, records it, then answers with the method's next
// reply. It lives until gRPC reports the call done and no timer or hold still refers to it.
class FakeBackend::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Counts the call as open before checking the method, so that the closed() inside answer()
  // balances it for refused calls too. A refused call is not read and does not show up in calls().
  Reactor(FakeBackend& backend, grpc::GenericCallbackServerContext* context) : backend_(backend), context_(context) {
    call_.method = context->method();
    call_.peer = context->peer();
    call_.arrived = std::chrono::system_clock::now();
    call_.deadline = context->deadline();
    for (const auto& [key, value] : context->client_metadata()) {
      call_.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    backend_.opened();
    if (!is_served(call_.method)) {
      reply_ = Reply::status(grpc::StatusCode::UNIMPLEMENTED, "");
      answer();
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (request_.Dump(&slices).ok()) {
        for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      // Pushed even when Dump fails, then as an empty string, so the number of messages matches
      // the number of reads.
      call_.messages.push_back(std::move(bytes));
      StartRead(&request_);
      return;
    }
    // A cancelled call is left to OnCancel(): it is not recorded and uses up no scripted reply.
    if (context_->IsCancelled()) return;
    backend_.take_reply(call_, *this);
    switch (reply_.wait) {
      case Reply::Wait::Forever:
      case Reply::Wait::UntilReleased: return;
      case Reply::Wait::None:
        if (reply_.delay.count() == 0) {
          answer();
          return;
        }
        // The timer's callback has its own reference, since the call may end first. It also runs
        // when OnDone() cancels the alarm, so the reference is given back either way.
        ref();
        alarm_ = std::make_unique<grpc::Alarm>();
        alarm_->Set(std::chrono::system_clock::now() + reply_.delay, [this](bool) {
          answer();
          unref();
        });
    }
  }

  // Sends the reply, unless the call has already ended. gRPC may report the call done (and so
  // let this reactor go) on another thread as soon as Finish is called: the extra reference
  // keeps it alive until the lock is released.
  void answer(bool cancelled = false) {
    ref();
    {
      // The timer, release() and OnCancel() may come here on different threads; finished_ lets
      // just the first of them finish the call, as gRPC allows one Finish per call.
      std::lock_guard lock(mutex_);
      if (!finished_) {
        // The call stops counting as open once its answer is on its way: gRPC may report it done
        // only after the client has seen the answer and started its next call.
        backend_.closed();
      }
      if (!finished_ && cancelled) {
        finished_ = true;
        Finish(grpc::Status::CANCELLED);
      } else if (!finished_) {
        finished_ = true;
        // Metadata has to be in the context before the write or Finish that sends it.
        for (const auto& [key, value] : reply_.initial_metadata) context_->AddInitialMetadata(key, value);
        for (const auto& [key, value] : reply_.trailing_metadata) context_->AddTrailingMetadata(key, value);
        const grpc::Status status(reply_.code, reply_.status_message);
        if (reply_.body) {
          grpc::Slice slice(*reply_.body);
          // Held in a member, because gRPC may read the buffer after this method has returned.
          response_ = grpc::ByteBuffer(&slice, 1);
          StartWriteAndFinish(&response_, grpc::WriteOptions(), status);
        } else {
          Finish(status);
        }
      }
    }
    unref();
  }

  // gRPC calls OnDone() only after Finish, so a cancelled call must be finished too.
  void OnCancel() override { answer(true); }

  // Gives back the reference that refs_ starts with. A timer or a hold may still have one, and
  // then its later unref() deletes the reactor.
  void OnDone() override {
    if (alarm_) alarm_->Cancel();
    {
      std::lock_guard lock(mutex_);
      if (!finished_) backend_.closed();  // ended without an answer
      finished_ = true;
    }
    unref();
  }

  void ref() { ++refs_; }
  void unref() {
    if (--refs_ == 0) delete this;
  }

 private:
  friend class FakeBackend;

  FakeBackend& backend_;
  grpc::GenericCallbackServerContext* context_;
  Call call_;
  Reply reply_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::unique_ptr<grpc::Alarm> alarm_;  // only for a delayed reply
  std::mutex mutex_;
  bool finished_ = false;
  std::atomic<int> refs_{1};
};

class FakeBackend::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeBackend& backend) : backend_(backend) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(backend_, context);
  }

 private:
  FakeBackend& backend_;
};

std::expected<std::unique_ptr<FakeBackend>, std::string> FakeBackend::start() {
  auto certificates = test_certificates::make_certificates();
  if (!certificates) return std::unexpected(certificates.error());
  std::unique_ptr<FakeBackend> backend(new FakeBackend());
  backend->ca_pem_ = certificates->authority;
  backend->server_pem_ = certificates->server;
  backend->server_key_pem_ = certificates->server_key;
  if (auto listening = backend->listen(0); !listening) return std::unexpected(listening.error());
  return backend;
}

// Port 0 lets the system choose, and bound receives the result. The members are set only after
// success, so a failed listen() leaves server_ empty and can be tried again.
std::expected<void, std::string> FakeBackend::listen(int port) {
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({server_key_pem_, server_pem_});
  auto service = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(fmt::format("localhost:{}", port), grpc::SslServerCredentials(tls), &bound);
  builder.RegisterCallbackGenericService(service.get());
  // Keep-alive pings are welcome at any rate, also while no call is open.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  auto server = builder.BuildAndStart();
  if (!server || bound == 0) return std::unexpected(fmt::format("the fake backend could not listen on port {}", port));
  service_ = std::move(service);
  server_ = std::move(server);
  port_ = bound;
  return {};
}

void FakeBackend::stop() {
  if (!server_) return;
  // Ends every call still open (held and never-answered ones included) at once.
  server_->Shutdown(std::chrono::system_clock::now());
  // Held reactors still have the reference taken in take_reply(); this gives it back so that they
  // can be deleted. The server then goes before the service registered with it.
  release();
  server_.reset();
  service_.reset();
}

// Reuses the port and certificate of the first start, so target() and earlier channels stay valid;
// recorded calls and unused scripts are kept.
std::expected<void, std::string> FakeBackend::restart() {
  if (server_) return {};
  return listen(port_);
}

FakeBackend::~FakeBackend() {
  stop();
  if (trusted_) grpc_client::set_test_trust_anchor({});
}

std::string FakeBackend::target() const { return fmt::format("localhost:{}", port_); }

std::string FakeBackend::uri() const { return fmt::format("https://localhost:{}", port_); }

std::shared_ptr<grpc::Channel> FakeBackend::channel() const {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca_pem_;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel(target(), grpc::SslCredentials(tls), args);
}

void FakeBackend::point_environment_here() const {
  grpc_client::set_test_trust_anchor(ca_pem_);
  trusted_ = true;
  for (const char* variable : {"ASSIGNMENT_GRPC_SERVER_URI", "EVENT_GRPC_SERVER_URI", "LOCKDOWN_GRPC_SERVER_URI"})
    grpc_client::set_test_variable(variable, uri());
}

// Adds behind the replies not used yet: scripting a and b, then c, answers in the order a, b, c.
void FakeBackend::script(std::string_view method, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::string(method)];
  for (Reply& reply : replies) queue.push_back(std::move(reply));
}

void FakeBackend::answer_by(std::string_view method, Rule rule) {
  std::lock_guard lock(mutex_);
  if (rule) {
    rules_[std::string(method)] = std::move(rule);
  } else if (auto found = rules_.find(method); found != rules_.end()) {
    rules_.erase(found);
  }
}

// A rule comes first; if there is none or it returns nothing, the next scripted reply is taken,
// and with none left an empty message is sent. A reply decided by a rule leaves the script
// untouched.
void FakeBackend::take_reply(const Call& call, Reactor& reactor) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  // The waiting methods need mutex_ to go on, so once wait_for_calls() returns, a held reply is
  // already in held_ and release() will find it.
  changed_.notify_all();
  auto rule = rules_.find(call.method);
  // Runs under the lock, so a rule must not call back into methods that take it.
  auto decided = rule == rules_.end() ? std::nullopt : rule->second(call);
  auto script = scripts_.find(call.method);
  if (decided) {
    reactor.reply_ = std::move(*decided);
  } else if (script == scripts_.end() || script->second.empty()) {
    reactor.reply_ = Reply::raw("");
    return;
  } else {
    reactor.reply_ = std::move(script->second.front());
    script->second.pop_front();
  }
  if (reactor.reply_.wait == Reply::Wait::UntilReleased) {
    reactor.ref();
    held_.push_back(&reactor);
  }
}

void FakeBackend::release() {
  std::vector<Reactor*> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (Reactor* reactor : held) {
    reactor->answer();
    reactor->unref();
  }
}

void FakeBackend::opened() {
  std::lock_guard lock(mutex_);
  peak_ = std::max(peak_, ++open_);
  ++opened_;
  changed_.notify_all();
}

void FakeBackend::closed() {
  std::lock_guard lock(mutex_);
  --open_;
  changed_.notify_all();
}

std::vector<Call> FakeBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> FakeBackend::calls(std::string_view method) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> matching;
  for (const Call& call : calls_) {
    if (call.method == method) matching.push_back(call);
  }
  return matching;
}

bool FakeBackend::wait_for_calls(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

// Counts from the moment a call arrives, so calls still sending and refused ones are included,
// while wait_for_calls() sees only those whose request stream has ended.
bool FakeBackend::wait_for_opened_calls(std::size_t count, std::chrono::seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return opened_ >= count; });
}

std::size_t FakeBackend::open_calls() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t FakeBackend::peak_open_calls() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace vk::fake_backend
