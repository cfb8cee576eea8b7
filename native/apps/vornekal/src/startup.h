#pragma once
// Start-up: the one place where the program is put together. `run` obtains the process-wide
// network manager (its first client attempts run while the back end opens the display and starts
// the web engine), builds AppState, registers the plugins, the panic hook, the setup step and the
// command table, builds the application context on a thread with an 8 MiB stack, and runs the
// shell's event loop.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "io-plugin/plugin.h"
#include "lockdown-lite-plugin/plugin.h"
#include "shell/app.h"

namespace vk::app {

struct RunOptions {
  // The shell's back end: the GTK one by default, the headless one in tests.
  std::function<std::expected<std::shared_ptr<shell::Backend>, shell::Error>()> make_backend;
  // The builder of the generated application context, run on the context thread.
  std::function<context::AppContext()> build_context = context::build_app_context;
  // The lockdown bridge's settings: tests make its recovery log cheap and its watchers' clock
  // their own.
  lockdown_lite_plugin::Options lockdown_lite;
  // The disk plugin's settings: tests give it disks of their own.
  io_plugin::Options io;
};

// The plugins in their registration order, after the single-instance guard; the lockdown plugin's
// permission checks begin once `checks_after` has completed.
std::vector<shell::Plugin> plugins(const RunOptions& options = {}, lockdown_lite_plugin::StartSignal checks_after = {});

// The setup step, which the shell runs once its event loop has started: logger, deep-link
// listener, main window, updater, connectivity ping and the lockdown notification endpoint, each
// logged at debug level first; the first error ends it. The ping, like the permission checks,
// begins once the main web view has finished its first page load.
std::expected<void, std::string> setup(shell::App& app);

// Builds the context on a new thread with an 8 MiB stack and waits for it. A failing builder has
// already been reported to the panic hook; the result is then empty.
std::optional<context::AppContext> build_context_on_thread(const std::function<context::AppContext()>& builder);

// `run` steps 1 to 18 without the event loop: the built application, not yet started. Must be
// called on the main thread with the application runtime entered. Start-up failures are fatal.
std::shared_ptr<shell::App> build(const RunOptions& options);

// The whole start-up followed by the event loop, which SIGTERM and SIGINT end as the application's
// own exit does (ExitOnSignals); then the application ends where this thread waits for it, the
// event log is written out last, and the loop's exit status returned.
int run(const RunOptions& options);

// The program, as the executable's main runs it: makes what the process and its children create
// private to the user, ignores SIGPIPE, keeps the allocator compact, builds the application runtime
// and enters it on this (the main) thread, puts the display's clipboard under the lockdown's
// control, and runs the application with `options`. Once `run` has returned, the process ends at
// once with its status, without static destructors; 101 when the runtime cannot be built.
[[noreturn]] void run_program(const RunOptions& options);

}  // namespace vk::app
