#pragma once
// The log commands that work on AppState.

#include <asio/awaitable.hpp>

namespace vk::app {
struct AppState;
}

namespace vk::app::command {

// Releases every log-writer guard in list order (each flushes and ends its writer), leaving the
// list empty; a second call finds nothing to release.
asio::awaitable<void> drop_guards(AppState& state);

}  // namespace vk::app::command
