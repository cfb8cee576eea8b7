#pragma once
// What the process does when something happens to it from outside the exam: a panic, a second
// launch, a deep link, a signal to end. All four log (target "app_lib"); the panic hook also
// writes the error to standard error and starts a one-off upload of the event log.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "runtime/panic.h"
#include "service/logger/logger_service.h"
#include "tracing/rate_limit.h"

namespace vk::shell {
class App;
}

namespace vk::app {

// The payload text of a fatal error: its text, or "Unknown panic payload" when it has none.
std::string panic_payload(const runtime::PanicInfo& info);

// One upload of the event log; the error is its display text.
using CrashUpload = std::function<asio::awaitable<std::expected<void, std::string>>()>;

// Installs the process-wide panic hook. It writes the error as one line to standard error, logs
// the error event "Panicked: ..." with `exit_code` "crash" and `payload`, and spawns one `upload`
// on the shell's runtime once the application exists (`set_panic_app`), without waiting for it.
void install_panic_hook(CrashUpload upload = [] { return service::LoggerService::stream(); });
void set_panic_app(std::weak_ptr<shell::App> app);

// What later launches leave in the log (managed state of the application). Any local program of
// the user can launch the application at will, so each kind of line is logged at a bounded rate
// (a few a minute in full, then a count), and what a launch carries is logged only as far as it
// is safe: URLs without their user info and query and fragment values, of anything else its length.
class LaunchLog {
 public:
  // Logs a second launch's arguments and working directory; nothing else happens.
  void second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  // Logs the URLs of a deep-link event; an unusable payload is ignored without a trace.
  void deep_link(std::uint32_t event_id, const nlohmann::json& payload);

  static constexpr std::uint64_t kInFull = 10;  // lines of each kind in full in a minute

 private:
  tracing::RateLimit launches_{std::chrono::minutes(1), kInFull};
  tracing::RateLimit deep_links_{std::chrono::minutes(1), kInFull};
};

// An argument of a later launch as the log may hold it: a URL (a deep link) without its user info
// and query and fragment values, which may hold a password or a login token, and cut short; of anything else
// (a link that does not parse may hold them too) only its scheme, if it has one, and its length.
std::string loggable_argument(const std::string& argument);

// The URLs of a deep-link payload: a JSON array of texts that each parse as an absolute URL;
// none otherwise.
std::optional<std::vector<std::string>> deep_link_urls(const nlohmann::json& payload);

// Ends the application on SIGTERM and SIGINT as its own exit does. The signal handler only wakes
// the shell's runtime (an Asio signal set); a task there logs the signal, has the operation
// executor of this process (called directly, not through its socket) refuse every later run and
// roll back every lockdown operation it holds in force, also those a start still under way has
// started, and ends the event loop with the exit command's status 0; `run` then writes the event
// log out. Watches while it lives (its end gives the signals their default actions back);
// the first signal starts the exit and later ones change nothing.
class ExitOnSignals {
 public:
  explicit ExitOnSignals(const std::shared_ptr<shell::App>& app);

 private:
  asio::signal_set signals_;
};

}  // namespace vk::app
