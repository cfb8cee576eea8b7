#pragma once
// The process-wide gRPC connection state: the backend region, the access token and the client
// stubs. Every user holds the manager's asynchronous mutex for its whole backend operation, so
// backend operations run one at a time process-wide.
//
// The client stubs and their TLS channels come with the backend connection; until then the
// manager holds no client, and building the authenticated client fails with `Unavailable`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runtime/sync.h"

namespace vk::grpc_client {

enum class Region { Eu, Us, Staging, Dev };

// The frontend's names "EU", "US", "Staging" and "Dev", matched exactly.
std::optional<Region> region_from_name(std::string_view name);
// The region part of host names: "eu", "us", "staging", "dev".
std::string_view region_host(Region region);

struct Error {
  enum class Kind { Unavailable };
  Kind kind;
  // "Backend connection not yet available".
  std::string message() const;
};

class NetworkManager {
 public:
  Region region() const { return region_; }
  const std::optional<std::string>& access_token() const { return access_token_; }

  // Rebuilds every client for the current region (the authenticated one only while a token is
  // stored); a client that cannot be built is logged and stays absent. Never fails.
  asio::awaitable<void> re_init();
  asio::awaitable<void> re_init_with_region(Region region);

  // Builds the authenticated client for `token` and keeps the token for re-initialisations.
  asio::awaitable<std::expected<void, Error>> create_authenticated_client(std::string token);

 private:
  Region region_ = Region::Eu;
  std::optional<std::string> access_token_;
};

// The manager behind its asynchronous mutex.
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

 private:
  runtime::AsyncMutex mutex_;
  NetworkManager manager_;
};

using ManagerHandle = std::shared_ptr<SharedNetworkManager>;

// The process-wide manager: the first call creates it (region Eu, no token) and runs `re_init`
// once; concurrent first callers wait for it and get the same handle. Never fails.
asio::awaitable<ManagerHandle> static_manager();

// Forgets the process-wide manager, for tests.
void reset_static_manager();

}  // namespace vk::grpc_client
