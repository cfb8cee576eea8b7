#include "grpc-client/network_manager.h"

#include <array>
#include <mutex>
#include <utility>

namespace vk::grpc_client {
namespace {

struct RegionNames {
  Region region;
  std::string_view name;
  std::string_view host;
};

constexpr std::array<RegionNames, 4> kRegions{{{Region::Eu, "EU", "eu"},
                                               {Region::Us, "US", "us"},
                                               {Region::Staging, "Staging", "staging"},
                                               {Region::Dev, "Dev", "dev"}}};

const RegionNames& names_of(Region region) { return kRegions[static_cast<std::size_t>(region)]; }

using ManagerCell = runtime::AsyncOnceCell<ManagerHandle>;

std::mutex cell_mutex;
std::shared_ptr<ManagerCell> cell = std::make_shared<ManagerCell>();

std::shared_ptr<ManagerCell> current_cell() {
  std::lock_guard lock(cell_mutex);
  return cell;
}

}  // namespace

std::optional<Region> region_from_name(std::string_view name) {
  for (const RegionNames& names : kRegions)
    if (names.name == name) return names.region;
  return std::nullopt;
}

std::string_view region_host(Region region) { return names_of(region).host; }

std::string Error::message() const { return "Backend connection not yet available"; }

asio::awaitable<void> NetworkManager::re_init() { co_return; }

asio::awaitable<void> NetworkManager::re_init_with_region(Region region) {
  region_ = region;
  co_await re_init();
}

asio::awaitable<std::expected<void, Error>> NetworkManager::create_authenticated_client(std::string) {
  co_return std::unexpected(Error{Error::Kind::Unavailable});
}

asio::awaitable<SharedNetworkManager::Access> SharedNetworkManager::lock() {
  auto guard = co_await mutex_.lock();
  co_return Access(std::move(guard), manager_);
}

asio::awaitable<ManagerHandle> static_manager() {
  const auto cell = current_cell();
  const ManagerHandle handle = co_await cell->get_or_init([]() -> asio::awaitable<ManagerHandle> {
    auto shared = std::make_shared<SharedNetworkManager>();
    auto manager = co_await shared->lock();
    co_await manager->re_init();
    co_return shared;
  });
  co_return handle;
}

void reset_static_manager() {
  std::lock_guard lock(cell_mutex);
  cell = std::make_shared<ManagerCell>();
}

}  // namespace vk::grpc_client
