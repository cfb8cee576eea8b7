/*
 * Builds and replaces the gRPC clients for the backend's services and holds them in one manager
 * per process. static_manager creates that manager on first use, and SharedNetworkManager::lock
 * gives access to it together with its mutex guard. re_init rebuilds the clients for the current
 * region, with connect_backend supplying the channels and remembering recent connection failures.
 * A slot whose client could not be built is null. The failure counters group repeated log entries
 * into runs, which a success ends.
 */
#include "grpc-client/network_manager.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "grpc-client/channel.h"
#include "protocol-client/debug_form.h"
#include "tracing/rate_limit.h"

namespace vk::grpc_client {
namespace {

using ManagerCell = runtime::AsyncOnceCell<ManagerHandle>;

std::mutex cell_mutex;
// Never destroyed: the manager lives until the process ends, and its channels must not be torn
// down by static destructors after gRPC itself has shut down.
auto* const cell = new std::shared_ptr<ManagerCell>(std::make_shared<ManagerCell>());

std::shared_ptr<ManagerCell> current_cell() {
  std::lock_guard lock(cell_mutex);
  return *cell;
}

// Every call of a backend client ends within the request time-out.
void set_request_deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + kRequestTimeout);
}

// gRPC sends only visible ASCII and the space in a header value.
bool can_travel_in_header(std::string_view token) {
  // Bytes outside ASCII fail whichever sign char has: 0xC3 reads as -61, below 0x20, or as 195,
  // above 0x7e. A tab or line break is refused too, while an empty token passes.
  for (const char c : token)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

// Builds one client that needs no token; a failure is logged with the client's word and the
// region, and leaves the slot empty.
template <class Client>
asio::awaitable<ClientSlot<Client>> NetworkManager::create_region_client(Service service, Region region,
                                                                         std::string_view word,
                                                                         SlotFailures& failures) {
  const GrpcUri uri(service, region);
  auto channel = co_await connect_backend(uri);
  if (!channel) {
    VK_ERROR_COUNTED(failures.creation, kManagerTarget,
                     fmt::format("Failed to create {} client channel: {}", word, channel.error().message()),
                     tracing::field("region", region_host(region)));
    co_return nullptr;
  }
  failures.creation.end();
  co_return std::make_shared<LockedClient<Client>>(Client(std::move(*channel), set_request_deadline));
}

// Answers from memory while an earlier connection failure to the same URI is still fresh, so
// repeated rebuilds do not wait on an unreachable host again. The map is looked up afresh after
// create_channel, because another coroutine may have changed it during the wait.
asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, Error>> NetworkManager::connect_backend(
    const GrpcUri& uri) {
  const auto remembered = failed_connections_.find(uri.text());
  if (remembered != failed_connections_.end() && timing_.clock->now() < remembered->second.until)
    co_return std::unexpected(remembered->second.error);
  auto channel = co_await create_channel(uri);
  // Only a Connect failure is worth remembering; success or another kind of error clears the
  // entry, so the next call tries again.
  if (channel || channel.error().kind != Error::Kind::Connect) {
    failed_connections_.erase(uri.text());
  } else {
    failed_connections_.insert_or_assign(
        uri.text(), FailedConnection{channel.error(), timing_.clock->now() + kFailedConnectionMemory});
  }
  co_return channel;
}

void SlotFailures::end_runs() {
  creation.end();
  missing.end();
  request_failed.end();
  error.end();
}

void NetworkManager::end_failure_runs() {
  for (SlotFailures* failures : {&unauthenticated_failures_, &authenticated_failures_, &intserver_failures_,
                                 &event_failures_, &lockdown_failures_})
    failures->end_runs();
}

// The authenticated client gets this in place of set_request_deadline, so it must set the deadline
// itself as well as the token. gRPC requires metadata keys in lower case.
void AuthInterceptor::operator()(grpc::ClientContext& context) const {
  set_request_deadline(context);
  context.AddMetadata("authorization", bearer_);
}

namespace detail {

grpc::Status no_client_available() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no client available"); }

void log_client_is_none(SlotFailures& failures, std::string_view slot) {
  VK_INFO_COUNTED(failures.missing, kManagerTarget, "client is none, reinitializing manager...",
                  tracing::field("client", slot));
}

// A failure that calls for reinitialising is logged twice, as a warning and then as an error, each
// with its own run counter.
void log_query_failure(SlotFailures& failures, const grpc::Status& status) {
  if (should_reinitialize(status)) {
    VK_WARN_COUNTED(failures.request_failed, kManagerTarget, "request failed",
                    tracing::field("err", status_text(status)));
  } else {
    failures.request_failed.end();  // a failure of another kind ends a run of those
  }
  VK_ERROR_COUNTED(failures.error, kManagerTarget, "", tracing::field("error", status_text(status)));
}

void end_query_failures(SlotFailures& failures) {
  failures.request_failed.end();
  failures.error.end();
}

std::string response_debug(const google::protobuf::Message& message, const Metadata& metadata) {
  std::string headers;
  for (const auto& [key, value] : metadata) {
    if (!headers.empty()) headers += ", ";
    headers += tracing::quoted(key) + ": " + tracing::quoted(value);
  }
  // Doubled braces print as single ones, so the triple braces put the joined headers inside a
  // literal pair.
  return fmt::format("Response {{ metadata: MetadataMap {{ headers: {{{}}} }}, message: {} }}", headers,
                     protocol::debug_form(message));
}

void batch_invariant_broken(std::string_view message) { runtime::panic(std::string(message)); }

}  // namespace detail

asio::awaitable<ClientSlot<AssignmentServiceClient>> NetworkManager::create_unauthenticated_client(Region region) {
  return create_region_client<AssignmentServiceClient>(Service::Assignment, region, "unauthenticated",
                                                       unauthenticated_failures_);
}

// Uses the Assignment service's host, so this client and the unauthenticated one connect to the
// same URI and share its entry in the failure memory.
asio::awaitable<ClientSlot<IntServerServiceClient>> NetworkManager::create_intserver_client(Region region) {
  return create_region_client<IntServerServiceClient>(Service::Assignment, region, "intserver", intserver_failures_);
}

asio::awaitable<ClientSlot<EventServiceClient>> NetworkManager::create_event_client(Region region) {
  return create_region_client<EventServiceClient>(Service::Event, region, "event", event_failures_);
}

asio::awaitable<ClientSlot<LockdownServiceClient>> NetworkManager::create_lockdown_client(Region region) {
  return create_region_client<LockdownServiceClient>(Service::Lockdown, region, "lockdown", lockdown_failures_);
}

// Rebuilds the four tokenless clients, then the authenticated one if a token is stored. A
// tokenless client that fails leaves its slot null, even if the slot held a client before.
asio::awaitable<void> NetworkManager::re_init() {
  using namespace asio::experimental::awaitable_operators;
  const Region region = region_;
  // The && operator runs the four builds concurrently and waits for them together. Failed
  // connections come back as null slots rather than exceptions, so one does not cancel the others.
  // The results arrive in operand order, which the names on the left must match.
  auto [unauthenticated, intserver, event,
        lockdown] = co_await (create_unauthenticated_client(region) && create_intserver_client(region) &&
                              create_event_client(region) && create_lockdown_client(region));
  unauthenticated_client_ = std::move(unauthenticated);
  intserver_client_ = std::move(intserver);
  event_client_ = std::move(event);
  lockdown_client_ = std::move(lockdown);
  if (!access_token_) co_return;

  // The token is passed as a copy, since the callee assigns to access_token_ itself.
  auto rebuilt = co_await create_authenticated_client(*access_token_);
  if (rebuilt) co_return;
  VK_ERROR_COUNTED(authenticated_failures_.creation, kManagerTarget,
                   "Failed to recreate authenticated client: " + rebuilt.error().message());
  // After a failed rebuild the old client stays if it still points at the current URI. If it was
  // built for eu and the region is now us, the URIs differ and it is dropped, so requests do not
  // go to the former region. With an override variable set, both regions give the same URI and the
  // client is kept.
  if (authenticated_client_ && authenticated_uri_ != GrpcUri(Service::Assignment, region_).text()) {
    authenticated_client_.reset();
    authenticated_uri_.clear();
  }
}

asio::awaitable<void> NetworkManager::re_init_with_region(Region region) {
  region_ = region;
  co_await re_init();
}

// Members change only once the channel exists, so a refused token or failed connection leaves the
// previous client, URI and token in place.
asio::awaitable<std::expected<void, Error>> NetworkManager::create_authenticated_client(std::string token) {
  if (!can_travel_in_header(token)) co_return std::unexpected(Error{Error::Kind::InvalidToken, {}, {}});
  const GrpcUri uri(Service::Assignment, region_);
  auto channel = co_await connect_backend(uri);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // The interceptor must be built from the token before the token is moved into access_token_
  // below.
  authenticated_client_ = std::make_shared<LockedClient<AssignmentServiceClient>>(
      AssignmentServiceClient(std::move(*channel), AuthInterceptor(token)));
  authenticated_uri_ = uri.text();
  access_token_ = std::move(token);
  authenticated_failures_.creation.end();
  co_return std::expected<void, Error>();
}

// Hands out a shared reference to the slot, so the client outlives a later re_init that replaces
// it. The result can be null if the client could not be built.
asio::awaitable<ClientSlot<EventServiceClient>> NetworkManager::event_client_for_batches() {
  co_await ensure_client(event_client_, event_failures_, "event_client");
  co_return event_client_;
}

// Takes the client by value and returns it with the outcome, so the coroutine owns it for the
// whole stream and the caller gets it back. The batch is a view, and its storage must last until
// completion.
asio::awaitable<std::pair<EventServiceClient, BatchOutcome>> NetworkManager::stream_batch(
    EventServiceClient client, std::span<const StreamClientLogRequest> batch) {
  auto outcome = co_await client.stream_client_log(batch, asio::use_awaitable);
  co_return std::pair(std::move(client), std::move(outcome));
}

std::string NetworkManager::debug() const {
  const auto slot = [](const auto& client) { return client ? "Some(..)" : "None"; };
  const std::string token = access_token_ ? fmt::format("Some({})", tracing::redacted(*access_token_))
                                          : std::string("None");
  return fmt::format(
      "NetworkManager {{ unauthenticated_client: {}, authenticated_client: {}, intserver_client: {}, event_client: "
      "{}, lockdown_client: {}, access_token: {}, region: {} }}",
      slot(unauthenticated_client_), slot(authenticated_client_), slot(intserver_client_), slot(event_client_),
      slot(lockdown_client_), token, region_);
}

// The guard moves into the Access, so the mutex stays held for as long as the caller keeps that
// object.
asio::awaitable<SharedNetworkManager::Access> SharedNetworkManager::lock() {
  auto guard = co_await mutex_.lock();
  co_return Access(std::move(guard), manager_);
}

asio::awaitable<ManagerHandle> static_manager() {
  // This copy keeps the cell alive through the wait even if reset_static_manager swaps in a new
  // one.
  const auto current = current_cell();
  const ManagerHandle handle = co_await current->get_or_init([]() -> asio::awaitable<ManagerHandle> {
    auto shared = std::make_shared<SharedNetworkManager>();
    auto manager = co_await shared->lock();
    // The first build finishes before the handle is published, so callers do not see a manager
    // whose clients have not been tried.
    co_await manager->re_init();
    co_return shared;
  });
  co_return handle;
}

// Later calls to static_manager build a new manager; handles already given out keep the old one
// alive.
void reset_static_manager() {
  std::lock_guard lock(cell_mutex);
  *cell = std::make_shared<ManagerCell>();
}

}  // namespace vk::grpc_client
