#pragma once
// The bodies of the plugin's commands and the two helpers they share. The lockdown commands do
// not start or stop anything themselves: they announce each operation to "lockdown_notify_ipc"
// before asking the executor on "lockdown_lite_ipc" to start it, on connections of their own, and
// keep the started operations in LockdownLiteState.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown-lite-plugin/error.h"
#include "shell/app.h"
#include "shell/commands.h"

namespace vk::lockdown_lite_plugin {

inline constexpr std::string_view kLockdownStartedEvent = "lockdown_started";
inline constexpr std::string_view kLockdownStoppedEvent = "lockdown_stopped";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kAutomationPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";

using Outcome = std::expected<void, Error>;

// `lockdown` false leaves operations and window alone and only emits the event; `clipboard`
// false installs (run_all) or lifts (stop_all) the clipboard restriction.
asio::awaitable<Outcome> run_all(std::shared_ptr<shell::App> app, std::int64_t org_id, std::int64_t student_id,
                                 bool lockdown, bool clipboard);
asio::awaitable<Outcome> stop_all(std::shared_ptr<shell::App> app, bool lockdown, bool clipboard);
asio::awaitable<Outcome> run(std::shared_ptr<shell::App> app, std::int64_t org_id, std::int64_t student_id,
                             std::int64_t operation_id);
asio::awaitable<Outcome> stop(std::shared_ptr<shell::App> app, std::int64_t operation_id);
// Has this process's executor stop and roll back every operation in force, called in this process
// (not through its socket). Its error is a plain text, that of RollbackOperationsFailed.
asio::awaitable<std::expected<void, std::string>> rollback();
// The same at the application's end: the executor refuses every run from then on, so that a start
// still under way leaves nothing in force.
asio::awaitable<std::expected<void, std::string>> end_lockdown();

// Opens a System Settings privacy pane with the "open" tool.
asio::awaitable<Outcome> open_accessibility();
asio::awaitable<Outcome> open_automation();

// Locks (or unlocks) window "main": closable, maximizable and minimizable off, full screen and
// always on top on. Requests are posted to the main thread; this does not wait for them.
Outcome configure_window(shell::App& app, bool locked);
// Emits `event` with a null payload to every listener.
Outcome emit_event(shell::App& app, std::string_view event);

// The nine commands by exact name.
shell::CommandTable command_table();

}  // namespace vk::lockdown_lite_plugin
