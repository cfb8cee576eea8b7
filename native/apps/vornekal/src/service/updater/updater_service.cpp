#include "service/updater/updater_service.h"

#include "shell/app.h"
#include "state.h"

namespace vk::app::service {

void UpdaterService::init(shell::App& app) {
  app.spawn([](std::shared_ptr<AppState> state) -> asio::awaitable<void> {
    auto guard = co_await state->updater_mutex.lock();
    state->updater_service.emplace();
  }(app.state<AppState>()));
}

}  // namespace vk::app::service
