#pragma once
// The logging pipeline's entry points as start-up and the panic hook use them. The event-log
// file, its formatters and the upload come with the logging subsystem; until then `init` stores
// the empty guard list and, with APP_ENV "dev" (the default), writes events to standard error,
// and `stream` reports that no log directory has been recorded.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

namespace vk::shell {
class App;
}

namespace vk::app::service {

class LoggerService {
 public:
  // Stores a new, empty guard list in AppState's `log_guards` slot, then installs the process-wide
  // log subscriber (level filter from LOG_LEVEL_FILTER). Returns once it is installed.
  static void init(shell::App& app);
  // Uploads the event-log file once and clears it; the error is its display text.
  static asio::awaitable<std::expected<void, std::string>> stream();
};

}  // namespace vk::app::service
