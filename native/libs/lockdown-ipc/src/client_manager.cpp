/*
 * Keeps one connected client per endpoint for the whole process and sends requests through it.
 * Requests go through send_with_client(), which finds or connects the client and then holds that
 * client's own mutex for the exchange. Operation reports take a longer path: notify() builds the
 * result, deliver() sets the overall limit and attempts() retries inside it. The process-wide
 * cache also holds the client and report settings, which are copied out under its lock so that no
 * wait happens while it is held.
 */
#include "lockdown-ipc/client_manager.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "runtime/retry.h"
#include "runtime/runtime.h"
#include "runtime/sync.h"
#include "tracing/debug.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::lockdown_ipc {
namespace {

// A client and the mutex that lets one task at a time use it. Held by shared_ptr, so a task can
// finish its request after the entry has left the map.
struct CachedClient {
  explicit CachedClient(IpcClient c) : client(std::move(c)) {}
  runtime::AsyncMutex mutex;
  IpcClient client;
};

// The map is held only for one lookup or one insertion, never across a wait.
struct ReportDelivery {
  runtime::BackoffSettings retry = kReportRetry;
  runtime::Clock::duration limit = kReportLimit;
  // Not owned: the clock must outlive the reports that use it, including attempts still running
  // after their limit.
  runtime::Clock* clock = &runtime::default_clock();
  AsyncClientManager::UndeliveredReport undelivered;
};

// The mutex guards every other field here; the exchanges themselves are serialised by each
// CachedClient's mutex instead.
struct Cache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<CachedClient>> clients;
  IpcClientConfig config;
  ReportDelivery reports;
};

constexpr std::string_view kTarget = "lockdown_ipc::client_manager";

Cache& cache() {
  static Cache* const instance = new Cache;  // lives until the process ends
  return *instance;
}

// Returns null for an endpoint with no client yet. The pointer is copied under the lock, so the
// entry stays valid once the lock is released.
std::shared_ptr<CachedClient> lookup(const std::string& endpoint) {
  std::shared_lock lock(cache().mutex);
  const auto it = cache().clients.find(endpoint);
  return it == cache().clients.end() ? nullptr : it->second;
}

IpcClientConfig current_config() {
  std::shared_lock lock(cache().mutex);
  return cache().config;
}

// A copy, so a report keeps the settings it started with even if they are changed while it is
// being delivered.
ReportDelivery current_reports() {
  std::shared_lock lock(cache().mutex);
  return cache().reports;
}

// One report, tried until this process's own server answers it or the retry runs out. A reply,
// an error reply among them, is the outcome; every failure is one of delivery.
asio::awaitable<IpcOutcome> attempts(ExecutionResult result, ReportDelivery delivery) {
  // Named before it is awaited with (native/README.md, coroutines).
  const AsyncClientManager::Operation send = [&result](IpcClient& client) { return client.notify(result); };
  // Each call makes a new awaitable, since one can be awaited only once. It refers to `send`,
  // which lives in this coroutine's frame until the retry ends.
  const auto attempt = [&send] {
    return AsyncClientManager::send_with_client(std::string(LOCKDOWN_NOTIFY_ENDPOINT), send);
  };
  const auto undelivered = [](const IpcOutcome& outcome) { return !outcome.has_value(); };
  runtime::ExponentialBackoff backoff(delivery.retry, *delivery.clock);
  co_return co_await runtime::retry(backoff, attempt, undelivered);
}

// The attempts run in a task of their own, which a report given up at its limit leaves to end by
// itself.
asio::awaitable<IpcOutcome> deliver(ExecutionResult result) {
  const ReportDelivery delivery = current_reports();
  // The attempts get their own copy of the result: they may outlast this coroutine, which itself
  // still needs the result for the log line and the callback.
  auto trying = runtime::spawn(attempts(result, delivery));
  auto joined = co_await runtime::timeout(delivery.limit, trying.join(), *delivery.clock);
  // Three cases follow. An empty `joined` means the limit passed, and this error stands; a join
  // without a value means the task ended without an outcome, reported as shut down; otherwise the
  // outcome of the attempts is taken.
  IpcOutcome outcome = std::unexpected(IpcError::connection("No reply to the report within its time limit"));
  if (joined && *joined) outcome = std::move(**joined);
  if (joined && !*joined) outcome = std::unexpected(IpcError::shut_down());
  if (outcome) co_return outcome;
  VK_ERROR(kTarget, "a lockdown report did not reach this application's notification endpoint",
           tracing::field("operation_id", result.operation_id),
           tracing::debug_field("status", tracing::clipped(tracing::debug_string(result.status))),
           tracing::field("err", outcome.error().message()));
  // Runs on a copy of the callback with no cache lock held, so it may call the manager's
  // functions. After a passed limit the attempts go on, so the report can still arrive later.
  if (delivery.undelivered) delivery.undelivered(result, outcome.error());
  co_return outcome;
}

asio::awaitable<IpcOutcome> notify(std::int64_t operation_id, ExecutionStatus status) {
  return deliver(ExecutionResult{operation_id, std::move(status)});
}

}  // namespace

// A failed connect caches nothing, so the next call tries again. A failed operation leaves its
// entry in place, because IpcClient replaces a broken connection itself.
asio::awaitable<IpcOutcome> AsyncClientManager::send_with_client(std::string endpoint, Operation operation) {
  auto entry = lookup(endpoint);
  if (!entry) {
    // Two tasks that both find no entry both connect; the later insertion replaces the earlier
    // one, and each sends on the client it connected.
    auto client = co_await IpcClient::connect(endpoint, current_config());
    if (!client) co_return std::unexpected(std::move(client.error()));
    entry = std::make_shared<CachedClient>(std::move(*client));
    std::unique_lock lock(cache().mutex);
    cache().clients.insert_or_assign(endpoint, entry);
  }
  // Held until the reply is in: requests to one cached client queue here, while those to different
  // endpoints run side by side. The operation is this coroutine's parameter, so its captures live
  // as long.
  auto guard = co_await entry->mutex.lock();
  co_return co_await operation(entry->client);
}

asio::awaitable<IpcOutcome> AsyncClientManager::send_request(std::string endpoint, IpcRequest request) {
  // The operation runs once, so it hands its request on rather than copying it.
  return send_with_client(std::move(endpoint), [request = std::move(request)](IpcClient& client) mutable {
    return client.send_request(std::move(request));
  });
}

asio::awaitable<IpcOutcome> AsyncClientManager::notify_operation_started(std::int64_t operation_id) {
  return notify(operation_id, ExecutionStatus::Started{});
}

asio::awaitable<IpcOutcome> AsyncClientManager::notify_operation_stopped(std::int64_t operation_id) {
  return notify(operation_id, ExecutionStatus::Stopped{});
}

// The outcome tells whether the report was delivered, not how the operation fared; `text` travels
// inside the report as the failure's message.
asio::awaitable<IpcOutcome> AsyncClientManager::notify_operation_failed(std::int64_t operation_id, std::string text) {
  return notify(operation_id, ExecutionStatus::Error{std::move(text)});
}

// Goes to the lite endpoint, unlike reports and aborts, and without the retries that reports get.
asio::awaitable<IpcOutcome> AsyncClientManager::signal_lockdown_starting() {
  return send_with_client(std::string(LOCKDOWN_LITE_ENDPOINT),
                          [](IpcClient& client) { return client.signal_lockdown_starting(); });
}

asio::awaitable<IpcOutcome> AsyncClientManager::abort_lockdown(std::string reason) {
  // The lambda copies the reason on each call, so it could run more than once.
  return send_with_client(std::string(LOCKDOWN_NOTIFY_ENDPOINT),
                          [reason = std::move(reason)](IpcClient& client) { return client.abort(reason); });
}

asio::awaitable<IpcOutcome> AsyncClientManager::rollback_operations(std::string endpoint) {
  return send_with_client(std::move(endpoint), [](IpcClient& client) { return client.rollback_operations(); });
}

// Applies to clients connected from now on; cached ones keep the configuration they were built
// with until forget_clients() drops them.
void AsyncClientManager::configure(IpcClientConfig config) {
  std::unique_lock lock(cache().mutex);
  cache().config = config;
}

// Replaces the earlier callback; an empty one turns the call off. Reports already under way use
// the one they copied.
void AsyncClientManager::on_undelivered_report(UndeliveredReport take) {
  std::unique_lock lock(cache().mutex);
  cache().reports.undelivered = std::move(take);
}

void AsyncClientManager::configure_report_retry(runtime::BackoffSettings retry, runtime::Clock::duration limit,
                                                runtime::Clock& clock) {
  std::unique_lock lock(cache().mutex);
  cache().reports.retry = retry;
  cache().reports.limit = limit;
  cache().reports.clock = &clock;
}

// A snapshot in no particular order. A listed endpoint has had a connection, which may have broken
// since.
std::vector<std::string> AsyncClientManager::cached_endpoints() {
  std::shared_lock lock(cache().mutex);
  std::vector<std::string> names;
  for (const auto& [name, entry] : cache().clients) names.push_back(name);
  return names;
}

// Requests under way finish on the entries they hold; the next request to each endpoint connects
// anew.
void AsyncClientManager::forget_clients() {
  std::unique_lock lock(cache().mutex);
  cache().clients.clear();
}

// One lock covers all three, so no task sees the clients gone but the old settings still in place.
// The callback is cleared along with the report settings.
void AsyncClientManager::reset() {
  std::unique_lock lock(cache().mutex);
  cache().clients.clear();
  cache().config = {};
  cache().reports = {};
}

}  // namespace vk::lockdown_ipc
