#pragma once
// The updater service kept in AppState's `updater_service` slot: it runs update checks through
// the shell's updater and keeps the update a check offered until install_update takes it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app-errors/updater_error.h"
#include "runtime/sync.h"
#include "shell/invoke.h"
#include "shell/updater.h"

namespace vk::shell {
class App;
}

namespace vk::app::service {

// The target of every update check.
inline constexpr std::string_view UPDATE_TARGET = "macos-universal";

class UpdaterService {
 public:
  struct Options {
    // The update-check URL template; constants::UPDATES_ENDPOINT() when empty.
    std::string endpoint;
    // Changes the updater before it is built: tests give their own key, folder and limits.
    std::function<void(shell::UpdaterBuilder&)> adjust;
  };

  explicit UpdaterService(Options options = {});

  // Spawns on the shell's runtime a task that stores a new service in AppState's slot; returns
  // at once.
  static void init(shell::App& app);

  // One update check; an offered update replaces the pending one, and none leaves it as it was.
  asio::awaitable<std::expected<void, app_errors::UpdaterError>> fetch_update(shell::App& app);
  // Takes the pending update out, downloads it with progress on `on_event`, verifies and installs
  // it. The update is gone afterwards, whatever the outcome.
  asio::awaitable<std::expected<void, app_errors::UpdaterError>> install_update(shell::Channel on_event);

  // The order the shell's updater offers versions by: semantic-version precedence, build
  // metadata included.
  static std::expected<bool, std::string> is_newer(std::string_view current, std::string_view candidate);

 private:
  Options options_;
  runtime::AsyncMutex pending_mutex_;
  std::optional<shell::Update> pending_update_;
};

}  // namespace vk::app::service
