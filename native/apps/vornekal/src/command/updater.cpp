/*
 * Runs the update check and the install through the updater service held in AppState. Both lock
 * the updater slot, answer an error of their own kind if it is empty, then await the service and
 * turn a failure into its message text.
 */
#include "command/updater.h"

#include "app-errors/updater_error.h"
#include "lockdown-ipc/records.h"

namespace vk::app::command {

using app_errors::UpdaterError;
using Kind = app_errors::Updater::Kind;

asio::awaitable<std::expected<shell::Json, std::string>> check_update(shell::App& app, AppState& state) {
  auto guard = co_await state.updater_mutex.lock();
  if (!state.updater_service) co_return std::unexpected(UpdaterError(Kind::FetchFailed).message());
  auto fetched = co_await state.updater_service->fetch_update(app);
  if (!fetched) co_return std::unexpected(fetched.error().message());
  // An empty record: every text of it is UTF-8, so writing it cannot fail.
  co_return shell::Json::parse(lockdown_ipc::AuthenticatedUpdateMeta{}.to_json().value());
}

asio::awaitable<std::expected<void, std::string>> install_update(AppState& state, shell::Channel on_event) {
  auto guard = co_await state.updater_mutex.lock();
  // The slot is tested only once the lock is held. The guard lives in the coroutine's frame, so
  // the lock also stays held while the install below is suspended.
  if (!state.updater_service) co_return std::unexpected(UpdaterError(Kind::InstallFailed).message());
  auto installed = co_await state.updater_service->install_update(std::move(on_event));
  if (!installed) co_return std::unexpected(installed.error().message());
  co_return std::expected<void, std::string>();
}

}  // namespace vk::app::command
