#pragma once
// The update commands: the check and the install, each under the updater slot's lock for its
// whole run, so that a check and an install never overlap.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "shell/invoke.h"
#include "state.h"

namespace vk::app::command {

// Answers the empty update description whether or not the check offered an update.
asio::awaitable<std::expected<shell::Json, std::string>> check_update(shell::App& app, AppState& state);
// Answers null once the pending update is installed.
asio::awaitable<std::expected<void, std::string>> install_update(AppState& state, shell::Channel on_event);

}  // namespace vk::app::command
