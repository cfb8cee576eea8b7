#pragma once
// The process-wide gRPC connection state: the backend region, the access token and the five
// client slots (unauthenticated, authenticated, intserver, event, lockdown), each empty or one
// client behind its own asynchronous reader/writer lock. Every user holds the manager's
// asynchronous mutex for its whole backend operation, retries and back-off waits included, so
// backend operations run one at a time process-wide; the lock order is the manager's mutex before
// a slot's lock. The log upload is the exception: it holds the mutex only to take the event
// client, and sends its batches on copies of it, so that a long upload never holds up an answer.
//
//   auto shared = co_await static_manager();
//   auto manager = co_await shared->lock();
//   auto outcome = co_await manager->query_authenticated_client(request, check_deprecation);

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "grpc-client/config.h"
#include "grpc-client/error.h"
#include "grpc-client/services.h"
#include "grpc-client/status.h"
#include "runtime/backoff.h"
#include "runtime/panic.h"
#include "runtime/retry.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "tracing/instrument.h"
#include "tracing/repeat_counter.h"
#include "tracing/tracing.h"

namespace vk::grpc_client {

inline constexpr std::string_view kManagerTarget = "grpc::network_manager";

// A call whose response has not arrived this long after it was issued ends as CANCELLED
// "Timeout expired".
inline constexpr std::chrono::seconds kRequestTimeout{30};

// The back-off of one authenticated or ping query: 500 ms growing by 1.5 up to 60 s, each wait
// randomised by +/-50 %, no wait that would end more than 10 s after the query took its client.
inline constexpr runtime::BackoffSettings kQueryBackoff{std::chrono::milliseconds(500), 0.5, 1.5,
                                                        std::chrono::seconds(60), std::chrono::seconds(10)};
// The back-off of one batch of the log upload: as above, up to 2 s and within 5 s of its start.
inline constexpr runtime::BackoffSettings kBatchBackoff{std::chrono::milliseconds(500), 0.5, 1.5,
                                                        std::chrono::seconds(2), std::chrono::seconds(5)};
// Batches of one upload in flight at once.
inline constexpr std::size_t kBatchPool = 8;
// A backend that could not be connected to is not tried again for this long: a rebuild within it
// fails the same way at once. While the backend is out of reach, the ping rebuilds every client
// twice in a row, once for its query and once after it fails.
inline constexpr std::chrono::seconds kFailedConnectionMemory{1};

// One client behind its own lock. Clients are handles: copies share the channel's connection.
template <class Client>
struct LockedClient {
  explicit LockedClient(Client value) : client(std::move(value)) {}
  runtime::AsyncRwLock lock;
  Client client;
};

// A client slot: empty, or one locked client.
template <class Client>
using ClientSlot = std::shared_ptr<LockedClient<Client>>;

// The clock and random source of the back-offs; tests put a manual clock and a fixed source here.
struct QueryTiming {
  runtime::Clock* clock = &runtime::default_clock();
  runtime::ExponentialBackoff::RandomSource random;  // empty: a generator seeded by the system
};

// The request interceptor of the authenticated client: every call carries exactly one
// "authorization: Bearer <token>" entry, and the request deadline.
class AuthInterceptor {
 public:
  explicit AuthInterceptor(std::string_view token) : bearer_("Bearer " + std::string(token)) {}
  void operator()(grpc::ClientContext& context) const;

 private:
  std::string bearer_;
};

// The lines about one client slot that repeat while the backend is out of reach (each ping tries
// again every 5 s): each is logged in full once, then counted until it changes or its operation
// succeeds (tracing::RepeatCounter).
struct SlotFailures {
  tracing::RepeatCounter creation;        // the client could not be built
  tracing::RepeatCounter missing;         // a query found the slot empty
  tracing::RepeatCounter request_failed;  // a query's final status: the warning,
  tracing::RepeatCounter error;           // and the error event

  // Logs the count of every run still going.
  void end_runs();
};

// What the log upload's per-batch function yields: the client it was given, and the outcome.
using BatchOutcome = CallResult<StreamClientLogResponse>;
using LogBatch = std::vector<StreamClientLogRequest>;

namespace detail {

template <class Operation, class Client, class Request>
using QueryOutcome = typename std::invoke_result_t<Operation&, Client&, Request>::value_type;

grpc::Status no_client_available();
// "client is none, reinitializing manager..." with the slot's name.
void log_client_is_none(SlotFailures& failures, std::string_view slot);
// The warning for a final status that calls for re-initialisation, and the outcome's own event.
void log_query_failure(SlotFailures& failures, const grpc::Status& status);
// A query succeeded: the counts of its failures before, if any, and nothing more of them.
void end_query_failures(SlotFailures& failures);
std::string response_debug(const google::protobuf::Message& message, const Metadata& metadata);

template <class Outcome>
void log_query_outcome(SlotFailures& failures, const Outcome& outcome) {
  if (outcome) {
    end_query_failures(failures);
    VK_TRACE(kManagerTarget, "", tracing::debug_field("return", response_debug(outcome->message, outcome->metadata)));
  } else {
    log_query_failure(failures, outcome.error());
  }
}

[[noreturn]] void batch_invariant_broken(std::string_view message);

}  // namespace detail

// Gives one call at a time exclusive use of the slot's client and repeats a call that failed for
// a transient reason (should_retry) with the query back-off; an empty slot is UNAVAILABLE "no
// client available" without any attempt. Every attempt gets a fresh copy of the request.
template <class Client, class Request, class Operation>
asio::awaitable<detail::QueryOutcome<Operation, Client, Request>> query_generic_client_impl(ClientSlot<Client> slot,
                                                                                            const Request& request,
                                                                                            Operation& operation,
                                                                                            const QueryTiming& timing) {
  if (!slot) co_return std::unexpected(detail::no_client_available());
  auto guard = co_await slot->lock.write();
  runtime::ExponentialBackoff backoff(kQueryBackoff, *timing.clock, timing.random);
  auto attempt = [&]() -> asio::awaitable<detail::QueryOutcome<Operation, Client, Request>> {
    Request copy = request;
    co_return co_await operation(slot->client, std::move(copy));
  };
  auto transient = [](const auto& outcome) { return !outcome && should_retry(outcome.error()); };
  co_return co_await runtime::retry(backoff, attempt, transient);
}

class NetworkManager {
 public:
  // All slots empty, no token, region Eu. static_manager() re-initialises it once after this.
  NetworkManager() = default;

  Region region() const { return region_; }
  const std::optional<std::string>& access_token() const { return access_token_; }

  const ClientSlot<AssignmentServiceClient>& unauthenticated_client() const { return unauthenticated_client_; }
  const ClientSlot<AssignmentServiceClient>& authenticated_client() const { return authenticated_client_; }
  const ClientSlot<IntServerServiceClient>& intserver_client() const { return intserver_client_; }
  // The event-log client of the log upload; batch_query_event_client sends through copies of it.
  const ClientSlot<EventServiceClient>& event_client() const { return event_client_; }
  const ClientSlot<LockdownServiceClient>& lockdown_client() const { return lockdown_client_; }

  // Rebuilds the four clients that need no token for the current region, concurrently (a client
  // that cannot be built leaves its slot empty), then the authenticated client from the stored
  // token. When that fails, the authenticated client stays only if it reaches the same URI; one
  // that was built for another region's backend is dropped and the token kept, so that answers
  // never go to the wrong region. Never fails.
  asio::awaitable<void> re_init();
  asio::awaitable<void> re_init_with_region(Region region);

  // Builds the authenticated client for the current region; on success it replaces the client
  // and stores the token. A token that a request header cannot carry is refused before any
  // channel is built. On failure nothing changes.
  asio::awaitable<std::expected<void, Error>> create_authenticated_client(std::string token);

  // The four clients that need no token; each logs its own failure (counted while it repeats) and
  // yields an empty slot. They touch nothing else of the manager, so they may run at once.
  asio::awaitable<ClientSlot<AssignmentServiceClient>> create_unauthenticated_client(Region region);
  asio::awaitable<ClientSlot<IntServerServiceClient>> create_intserver_client(Region region);
  asio::awaitable<ClientSlot<EventServiceClient>> create_event_client(Region region);
  asio::awaitable<ClientSlot<LockdownServiceClient>> create_lockdown_client(Region region);

  // One query on the authenticated client (re-initialising the manager first when the slot is
  // empty), inside the span "query_authenticated_client". `operation(client, request)` makes one
  // call and yields its CallResult.
  template <class Request, class Operation>
  asio::awaitable<detail::QueryOutcome<Operation, AssignmentServiceClient, Request>> query_authenticated_client(
      Request request, Operation operation) {
    auto span = VK_INFO_SPAN(kManagerTarget, "query_authenticated_client");
    co_return co_await tracing::instrument(
        span, query_slot(&NetworkManager::authenticated_client_, &NetworkManager::authenticated_failures_,
                         "authenticated_client", std::move(request), std::move(operation)));
  }

  // The same on the intserver client, inside the span "query_intserver_client".
  template <class Request, class Operation>
  asio::awaitable<detail::QueryOutcome<Operation, IntServerServiceClient, Request>> query_intserver_client(
      Request request, Operation operation) {
    auto span = VK_INFO_SPAN(kManagerTarget, "query_intserver_client");
    co_return co_await tracing::instrument(
        span, query_slot(&NetworkManager::intserver_client_, &NetworkManager::intserver_failures_, "intserver_client",
                         std::move(request), std::move(operation)));
  }

  // The event client's slot for a batch query (batch_query_event_client), after re-initialising
  // the manager when the slot is empty. The slot is a shared handle that the query keeps.
  asio::awaitable<ClientSlot<EventServiceClient>> event_client_for_batches();

  // The log upload's per-batch call: the batch's requests (a LogBatch, or a view of one) as one
  // StreamClientLog client stream. They are encoded as the call starts: the batch need not outlive
  // that.
  static asio::awaitable<std::pair<EventServiceClient, BatchOutcome>> stream_batch(
      EventServiceClient client, std::span<const StreamClientLogRequest> batch);

  // The runner of batch queries: pool size N over the slot's client.
  template <std::size_t N, class Client, class Batch, class PerBatch>
  static asio::awaitable<std::vector<BatchOutcome>> perform_batch_query(ClientSlot<Client> slot,
                                                                        std::vector<Batch> batches, PerBatch per_batch,
                                                                        QueryTiming timing);

  // The failed connections remembered so far were timed on the old clock, so they are forgotten.
  void set_timing(QueryTiming timing) {
    timing_ = std::move(timing);
    failed_connections_.clear();
  }
  const QueryTiming& timing() const { return timing_; }

  // NetworkManager { region: Eu, access_token: Some(<redacted, 12 bytes>), ... }: the token
  // itself never appears.
  std::string debug() const;

  // Logs the counts of the failures still repeating: the process-wide manager is never destroyed,
  // so the application's end calls this while the log's writers are still there.
  void end_failure_runs();

 private:
  template <class Client, class Request, class Operation>
  asio::awaitable<detail::QueryOutcome<Operation, Client, Request>> query_slot(ClientSlot<Client> NetworkManager::*slot,
                                                                               SlotFailures NetworkManager::*failures,
                                                                               std::string_view name, Request request,
                                                                               Operation operation) {
    co_await ensure_client(this->*slot, this->*failures, name);
    auto outcome = co_await query_generic_client_impl(this->*slot, request, operation, timing_);
    detail::log_query_outcome(this->*failures, outcome);
    co_return outcome;
  }

  // Re-initialises the manager when the slot a query needs is empty, and says so.
  template <class Client>
  asio::awaitable<void> ensure_client(const ClientSlot<Client>& slot, SlotFailures& failures, std::string_view name) {
    if (!slot) {
      detail::log_client_is_none(failures, name);
      co_await re_init();
    }
    if (slot) failures.missing.end();
  }

  template <class Client>
  asio::awaitable<ClientSlot<Client>> create_region_client(Service service, Region region, std::string_view word,
                                                           SlotFailures& failures);

  // A connected channel to `uri`, or the failure of a connection to it that ended less than
  // kFailedConnectionMemory ago on the manager's clock, without a new attempt.
  asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> connect_backend(const GrpcUri& uri);

  struct FailedConnection {
    Error error;
    runtime::Clock::time_point until;
  };

  ClientSlot<AssignmentServiceClient> unauthenticated_client_;
  ClientSlot<AssignmentServiceClient> authenticated_client_;
  ClientSlot<IntServerServiceClient> intserver_client_;
  ClientSlot<EventServiceClient> event_client_;
  ClientSlot<LockdownServiceClient> lockdown_client_;
  std::optional<std::string> access_token_;
  Region region_ = Region::Eu;
  std::string authenticated_uri_;  // the URI the authenticated client was built for
  QueryTiming timing_;
  std::map<std::string, FailedConnection> failed_connections_;  // by URI text
  SlotFailures unauthenticated_failures_;
  SlotFailures authenticated_failures_;
  SlotFailures intserver_failures_;
  SlotFailures event_failures_;
  SlotFailures lockdown_failures_;
};

template <std::size_t N, class Client, class Batch, class PerBatch>
asio::awaitable<std::vector<BatchOutcome>> NetworkManager::perform_batch_query(ClientSlot<Client> slot,
                                                                               std::vector<Batch> batches,
                                                                               PerBatch per_batch, QueryTiming timing) {
  if (!slot) co_return std::vector<BatchOutcome>{std::unexpected(detail::no_client_available())};
  std::vector<Client> pool;
  {
    auto guard = co_await slot->lock.write();
    pool.assign(N, slot->client);
  }
  using Finished = std::tuple<std::size_t, Client, BatchOutcome>;
  auto shared_per_batch = std::make_shared<PerBatch>(std::move(per_batch));
  auto run_batch = [](std::size_t index, Client client, Batch batch, std::shared_ptr<PerBatch> send,
                      QueryTiming timing) -> asio::awaitable<Finished> {
    runtime::ExponentialBackoff backoff(kBatchBackoff, *timing.clock, timing.random);
    // Each attempt hands the client to the sender and takes it back with the outcome.
    auto attempt = [&]() -> asio::awaitable<BatchOutcome> {
      Batch copy = batch;
      auto [returned, outcome] = co_await (*send)(std::move(client), std::move(copy));
      client = std::move(returned);
      co_return outcome;
    };
    auto transient = [](const BatchOutcome& outcome) { return !outcome && should_retry(outcome.error()); };
    auto outcome = co_await runtime::retry(backoff, attempt, transient);
    co_return Finished(index, std::move(client), std::move(outcome));
  };

  std::vector<std::optional<BatchOutcome>> outcomes(batches.size());
  runtime::TaskSet<Finished> running;
  auto collect = [&](std::expected<Finished, runtime::Error> finished, bool return_client) {
    if (!finished) detail::batch_invariant_broken("task should not be cancelled or panic");
    auto& [index, client, outcome] = *finished;
    outcomes[index] = std::move(outcome);
    if (return_client) pool.push_back(std::move(client));
  };
  for (std::size_t index = 0; index < batches.size(); ++index) {
    if (running.size() == N) {
      auto finished = co_await running.join_next();
      if (!finished) detail::batch_invariant_broken("set should not be empty");
      collect(std::move(*finished), true);
    }
    if (pool.empty()) detail::batch_invariant_broken("there should always be an available client");
    Client client = std::move(pool.back());
    pool.pop_back();
    running.spawn(run_batch(index, std::move(client), std::move(batches[index]), shared_per_batch, timing));
  }
  while (auto finished = co_await running.join_next()) collect(std::move(*finished), false);

  std::vector<BatchOutcome> ordered;
  ordered.reserve(outcomes.size());
  for (auto& outcome : outcomes) ordered.push_back(std::move(*outcome));
  co_return ordered;
}

// The manager behind its asynchronous mutex, which serves waiters in the order they asked.
class SharedNetworkManager {
 public:
  class Access {
   public:
    NetworkManager* operator->() const { return manager_; }
    NetworkManager& operator*() const { return *manager_; }

   private:
    friend class SharedNetworkManager;
    Access(runtime::AsyncMutex::Guard guard, NetworkManager& manager) : guard_(std::move(guard)), manager_(&manager) {}
    runtime::AsyncMutex::Guard guard_;
    NetworkManager* manager_;
  };

  // Waits for the lock; the manager is reachable through the access until it is dropped.
  asio::awaitable<Access> lock();

  // NetworkManager::end_failure_runs without the lock, which a query may hold for its whole wait:
  // the counters lock themselves.
  void end_failure_runs() { manager_.end_failure_runs(); }

 private:
  runtime::AsyncMutex mutex_;
  NetworkManager manager_;
};

using ManagerHandle = std::shared_ptr<SharedNetworkManager>;

// The process-wide manager: the first call creates it (region Eu, no token) and runs `re_init`
// once; concurrent first callers wait for it and get the same handle. Never fails.
asio::awaitable<ManagerHandle> static_manager();

// Applies `f` to the locked process-wide manager and yields what it returns.
template <class F>
auto with_static_manager(F f) -> asio::awaitable<std::invoke_result_t<F&, NetworkManager&>> {
  const ManagerHandle shared = co_await static_manager();
  auto manager = co_await shared->lock();
  co_return f(*manager);
}

namespace detail {

template <class Batch, class PerBatch>
asio::awaitable<std::vector<BatchOutcome>> batch_query(ManagerHandle shared, std::vector<Batch> batches,
                                                       PerBatch per_batch) {
  ClientSlot<EventServiceClient> slot;
  QueryTiming timing;
  {
    auto manager = co_await shared->lock();
    slot = co_await manager->event_client_for_batches();
    timing = manager->timing();
  }
  co_return co_await NetworkManager::perform_batch_query<kBatchPool>(std::move(slot), std::move(batches),
                                                                     std::move(per_batch), std::move(timing));
}

}  // namespace detail

// Sends the batches over up to eight copies of the manager's event client at once, each batch
// with its own retries, and yields one outcome per batch in input order; an event slot that stays
// empty after re-initialisation yields the one outcome UNAVAILABLE "no client available". The
// manager's mutex is held only while the client is taken (and the manager re-initialised when it
// has none), not while the batches go. `per_batch(client, batch)` sends one batch and yields the
// client back with the outcome. A batch is a LogBatch, or any handle on one that the retries of
// its batch can copy.
template <class PerBatch, class Batch = LogBatch>
asio::awaitable<std::vector<BatchOutcome>> batch_query_event_client(ManagerHandle shared, std::vector<Batch> batches,
                                                                    PerBatch per_batch) {
  auto span = VK_INFO_SPAN(kManagerTarget, "batch_query_event_client");
  co_return co_await tracing::instrument(
      span, detail::batch_query(std::move(shared), std::move(batches), std::move(per_batch)));
}

// Forgets the process-wide manager, for tests.
void reset_static_manager();

}  // namespace vk::grpc_client
