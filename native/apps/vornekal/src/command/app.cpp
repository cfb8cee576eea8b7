#include "command/app.h"

#include "shell/app.h"
#include "state.h"

namespace vk::app::command {

void exit(shell::App& app) { app.exit(0); }

void restart(shell::App& app) { app.restart(); }

asio::awaitable<std::expected<bool, std::string>> set_access_token(std::string token) {
  const auto shared = co_await grpc_client::static_manager();
  auto manager = co_await shared->lock();
  auto built = co_await manager->create_authenticated_client(std::move(token));
  if (!built) co_return std::unexpected(built.error().message());
  co_return true;
}

void set_server_uri(shell::App& app, const AppState& state, grpc_client::Region region) {
  app.spawn([](grpc_client::ManagerHandle shared, grpc_client::Region region) -> asio::awaitable<void> {
    auto manager = co_await shared->lock();
    co_await manager->re_init_with_region(region);
  }(state.network_manager, region));
}

asio::awaitable<void> set_clipboard_text(std::shared_ptr<shell::App>) { co_return; }

asio::awaitable<void> rollback_from_recovery_log(std::shared_ptr<shell::App>) { co_return; }

}  // namespace vk::app::command
