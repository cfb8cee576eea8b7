#pragma once
// The shell plugin "lockdown-lite", the frontend's way into the lockdown. Its own setup starts
// the four background watchers, then creates the operation executor in this process (recovery
// log "qz_recovery_log" in the application's local data directory, without privileged service,
// heartbeat or watchdog) and serves "lockdown_lite_ipc" from a detached task; it waits until the
// endpoint listens. A failure to create the executor or to serve its endpoint ends start-up with
// an error that says why. It then registers LockdownLiteState and routes the nine lockdown,
// clipboard and settings commands.

#include <optional>

#include "lockdown-core/handler_factory.h"
#include "lockdown-lite-plugin/setup_component.h"
#include "runtime/time.h"
#include "shell/app.h"

namespace vk::lockdown_lite_plugin {

inline constexpr std::string_view kRecoveryLogFile = "qz_recovery_log";

struct Options {
  // The measures the executor runs, by definition name.
  lockdown_core::HandlerTable handlers = lockdown_core::builtin_handlers();
  // The recovery log's scrypt work factor; absent, calibrated to about one second.
  std::optional<int> recovery_log_work_factor;
  // The clock of the watchers' periods; the real one when null. It must outlive the application.
  runtime::Clock* clock = nullptr;
  // Awaited before the permission checks' first probe: start-up hands in the main page's first
  // load, so that the probe's program does not compete with it. Empty: they start at once.
  StartSignal checks_after;
};

shell::Plugin init();
shell::Plugin init(Options options);

}  // namespace vk::lockdown_lite_plugin
