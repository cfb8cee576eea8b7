/*
 * Carries out the frontend's commands: starting and stopping a lockdown, whole or one operation at
 * a time, rolling it back, setting the clipboard and opening system settings. A start announces an
 * operation on the notification endpoint before sending the same request to the executor's
 * endpoint; a stop goes to the executor alone. The started operations are kept in
 * LockdownLiteState, where the stop commands find them, and an enabled one leaves the list only
 * once the executor has agreed to stop it. Starting ends at the first failure, while stop_all
 * carries on, gathers the failures and answers the first. Rollback calls the executor object in
 * this process directly.
 */
#include "lockdown-lite-plugin/commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lockdown-core/default_operations.h"
#include "lockdown-core/executor_config.h"
#include "lockdown-ipc/client.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-lite-plugin/state.h"
#include "protocol-client/debug_form.h"
#include "tool-runner/command_builder.h"
#include "tracing/instrument.h"
#include "tracing/tracing.h"

namespace vk::lockdown_lite_plugin {
namespace {

using lockdown_ipc::IpcClient;
using lockdown_ipc::IpcOutcome;
using lockdown_ipc::IpcRequest;

constexpr std::string_view kTarget = "lockdown_lite_plugin::commands";

using StoredOperations = std::optional<std::vector<ApplicableOperation>>;

// For the log line of run_all: the debug forms joined by commas inside brackets, so that no
// operations show as [].
std::string debug_list(const std::vector<ApplicableOperation>& operations) {
  std::vector<std::string> shown;
  shown.reserve(operations.size());
  for (const auto& operation : operations) shown.push_back(protocol::debug_form(operation));
  return fmt::format("[{}]", fmt::join(shown, ", "));
}

// Turns a failed connection into the plugin's own Error, so that callers can return it unchanged.
// The client is moved out to the caller, whose coroutine then owns the connection for all its
// exchanges.
asio::awaitable<std::expected<IpcClient, Error>> connect(std::string_view endpoint) {
  auto client = co_await IpcClient::connect(std::string(endpoint));
  if (!client) co_return std::unexpected(Error::ipc(client.error()));
  co_return std::move(*client);
}

// One exchange whose error reply becomes the error `refused` makes of its text.
template <class Refused>
asio::awaitable<Outcome> exchange(IpcClient& client, IpcRequest request, Refused refused) {
  const IpcOutcome outcome = co_await client.send_request(std::move(request));
  // Two failures are kept apart: here no reply was obtained, which becomes an Ipc error; below,
  // the other side answered but refused, and its reply text goes into the error that `refused`
  // builds.
  if (!outcome) co_return std::unexpected(Error::ipc(outcome.error()));
  if (!outcome->is_success()) co_return std::unexpected(refused(outcome->text));
  co_return Outcome{};
}

// The requests are named before they are awaited (native/README.md, coroutines).
asio::awaitable<Outcome> send_run(IpcClient& client, const ApplicableOperation& operation) {
  IpcRequest request = IpcRequest::RunOperation{operation};
  co_return co_await exchange(client, std::move(request), Error::start_operation_failed);
}

asio::awaitable<Outcome> send_stop(IpcClient& client, const ApplicableOperation& operation) {
  IpcRequest request = IpcRequest::StopOperation{operation};
  co_return co_await exchange(client, std::move(request), Error::stop_operation_failed);
}

// Announces the operations to the notification endpoint, every one of them, and only then asks
// the executor to start them, in the same order.
asio::awaitable<Outcome> announce_and_start(const std::vector<ApplicableOperation>& operations) {
  // Both connections are opened before anything is sent, so an endpoint that can't be reached ends
  // the start with nothing announced and nothing running.
  auto lite = co_await connect(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  if (!lite) co_return std::unexpected(lite.error());
  auto notify = co_await connect(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  if (!notify) co_return std::unexpected(notify.error());
  // The two loops must not be merged. The notify handler decides the outcome when a report leaves
  // nothing pending: with operations 1 and 2 interleaved, the start report of 1 could arrive
  // before 2 is announced, and lockdown_started would go out with 2 not yet running.
  for (const auto& operation : operations) {
    if (auto sent = co_await send_run(*notify, operation); !sent) co_return sent;
  }
  // The first refusal ends the loop, so the executor isn't asked to start the operations after it.
  for (const auto& operation : operations) {
    if (auto sent = co_await send_run(*lite, operation); !sent) co_return sent;
  }
  co_return Outcome{};
}

// Takes one stored entry of each stopped operation out of the list; after a stop of the whole
// lockdown, a list left empty is absent.
asio::awaitable<void> forget_stopped(Guarded<StoredOperations>& stored, const std::vector<std::int64_t>& stopped,
                                     bool whole_lockdown) {
  // Works on the stored list itself, under its lock, because callers send their stop requests from
  // a copy with the lock released; the list may have changed or gone in the meantime, so a missing
  // list or identifier is passed over.
  auto guard = co_await stored.mutex.lock();
  if (!stored.value) co_return;
  auto& list = *stored.value;
  for (const std::int64_t id : stopped) {
    const auto found = std::ranges::find_if(list, [&](const auto& operation) { return operation.id() == id; });
    // One entry goes for each stopped identifier: with 3, 5, 3 stored and 3 stopped once, 5, 3
    // remain.
    if (found != list.end()) list.erase(found);
  }
  // Absent and empty differ to the callers. After a single stop the empty list stays, so a further
  // stop answers InvalidOperationId and stop_all still goes through; once absent, both answer that
  // there is nothing to stop.
  if (whole_lockdown && list.empty()) stored.value.reset();
}

// Runs a command's steps inside its span and logs its failure there.
asio::awaitable<Outcome> traced(tracing::Span span, asio::awaitable<Outcome> steps) {
  // An asio awaitable doesn't begin until it is awaited, so `steps`, though already created by the
  // caller, runs wholly inside the span. The callback sees the finished outcome and logs only a
  // failure.
  return tracing::instrument(std::move(span), std::move(steps), [](const Outcome& outcome) {
    if (!outcome) VK_ERROR(kTarget, "", tracing::field("error", outcome.error().message()));
  });
}

asio::awaitable<Outcome> run_all_steps(std::shared_ptr<shell::App> app, std::int64_t org_id, std::int64_t student_id,
                                       bool lockdown, bool clipboard) {
  const auto state = app->state<LockdownLiteState>();
  // The flag says whether the clipboard stays free: false installs the restriction, true skips it.
  // stop_all reads its own flag the same way.
  if (!clipboard) {
    auto& blocker = *state->clipboard_blocker;
    auto guard = co_await blocker.mutex.lock();
    auto installed = blocker.value.run();
    guard.unlock();
    if (!installed) co_return std::unexpected(Error::start_operation_failed(installed.error().message()));
  }
  // Without a lockdown no operation is announced, so no report would ever lead the notify handler
  // to emit the event; it is emitted here instead.
  if (!lockdown) co_return emit_event(*app, kLockdownStartedEvent);

  auto applicable = co_await lockdown_core::get_applicable_operations(org_id, student_id);
  std::vector<ApplicableOperation> operations;
  operations.reserve(applicable.size());
  for (auto& [id, operation] : applicable) operations.push_back(std::move(operation));
  VK_INFO(kTarget, debug_list(operations));
  if (auto started = co_await announce_and_start(operations); !started) co_return started;
  // The window is locked only after the executor has accepted every operation, so a refused start
  // leaves it as it was.
  if (auto locked = configure_window(*app, true); !locked) co_return locked;
  // The notify handler emits lockdown_started on a report, and with no operations none comes. With
  // at least one, the event is left to the handler, since acceptance by the executor doesn't yet
  // mean that the operation has started.
  if (operations.empty()) {
    if (auto emitted = emit_event(*app, kLockdownStartedEvent); !emitted) co_return emitted;
  }
  auto guard = co_await state->operations->mutex.lock();
  // Replaces whatever list was there. An empty list is stored too, and counts as a lockdown:
  // stop_all then finds a value and can release the window and emit lockdown_stopped.
  state->operations->value = std::move(operations);
  co_return Outcome{};
}

// Lifts the clipboard restriction; its failure is only collected, so that the operations are
// stopped all the same.
asio::awaitable<void> lift_clipboard_restriction(LockdownLiteState& state, std::vector<Error>& errors) {
  auto& blocker = *state.clipboard_blocker;
  auto guard = co_await blocker.mutex.lock();
  auto lifted = blocker.value.stop();
  guard.unlock();
  if (!lifted) errors.push_back(Error::stop_operation_failed(lifted.error().message()));
}

// Sends StopOperation for each operation; answers the identifiers the executor stopped.
asio::awaitable<std::vector<std::int64_t>> stop_each(const std::vector<ApplicableOperation>& operations,
                                                     std::vector<Error>& errors) {
  std::vector<std::int64_t> stopped;
  auto lite = co_await connect(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  if (!lite) {
    // With no connection the answer is an empty list and one error, so every operation stays
    // stored for a later attempt.
    errors.push_back(lite.error());
    co_return stopped;
  }
  // Unlike the start, a refusal doesn't end the loop: the remaining operations are still asked to
  // stop, and each refusal adds one error.
  for (const auto& operation : operations) {
    if (auto sent = co_await send_stop(*lite, operation); sent) {
      stopped.push_back(operation.id());
    } else {
      errors.push_back(sent.error());
    }
  }
  co_return stopped;
}

// Logs every failure but answers only the first, as a command has a single error to give. With two
// errors the log numbers them 1 and 2 and the frontend receives number 1; with none the result is
// success.
Outcome first_of(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  VK_ERROR(kTarget, fmt::format("encountered {} errors when stopping lockdown", errors.size()));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    VK_ERROR(kTarget, "failed to stop lockdown", tracing::field("error_idx", i + 1),
             tracing::field("error", errors[i].message()));
  }
  return std::unexpected(errors.front());
}

asio::awaitable<Outcome> stop_all_steps(std::shared_ptr<shell::App> app, bool lockdown, bool clipboard) {
  const auto state = app->state<LockdownLiteState>();
  // Failures are added in the order of the steps, and that order decides what the frontend sees: a
  // failed clipboard release comes before any failed stop.
  std::vector<Error> errors;
  if (!clipboard) co_await lift_clipboard_restriction(*state, errors);
  if (!lockdown) {
    if (auto emitted = emit_event(*app, kLockdownStoppedEvent); !emitted) errors.push_back(emitted.error());
    co_return first_of(errors);
  }

  // A copy: each operation stays stored until the executor has stopped it, so that a retry can.
  StoredOperations stored;
  {
    auto guard = co_await state->operations->mutex.lock();
    stored = state->operations->value;
  }
  if (!stored) {
    VK_ERROR(kTarget, "attempting to stop lockdown with no stored operations!");
    errors.push_back(Error::stop_operation_failed("No operations to stop found"));
    // A lone error was logged just above, so it skips the summary lines of first_of. If the
    // clipboard release failed as well, both are logged and the clipboard error is the answer.
    if (errors.size() == 1) co_return std::unexpected(errors.front());
    co_return first_of(errors);
  }
  const auto stopped = co_await stop_each(*stored, errors);
  // Only confirmed stops are removed: if 1, 2 and 3 were stored and 2 was refused, 2 remains and
  // the next stop_all sends a request for it alone.
  co_await forget_stopped(*state->operations, stopped, true);
  // Reached whether or not the stops succeeded, so the window is released even when operations
  // remain stored.
  if (auto unlocked = configure_window(*app, false); !unlocked) errors.push_back(unlocked.error());
  // `stored` is the copy taken before the stops, so empty here means a lockdown that had no
  // operations, not that all have been stopped. In the latter case the notify handler emits
  // lockdown_stopped when the last Stopped report arrives.
  if (stored->empty()) {
    if (auto emitted = emit_event(*app, kLockdownStoppedEvent); !emitted) errors.push_back(emitted.error());
  }
  co_return first_of(errors);
}

// `failed` chooses the error variant, so that both settings commands share these steps and still
// answer with their own text.
asio::awaitable<Outcome> open_pane(std::string_view pane, Error (*failed)(std::string)) {
  auto opened = co_await tool_runner::CommandBuilder("open").arg(std::string(pane)).execute();
  if (!opened) co_return std::unexpected(failed(opened.error().message()));
  co_return Outcome{};
}

// The executor is this process's own object: it is called here, not through its socket, which any
// local program can keep busy. `end` refuses every later run first (the application's end).
asio::awaitable<std::expected<void, std::string>> roll_back_in_process(bool end) {
  // Finds the executor registered under the endpoint's name. Null means that this process has
  // none, and the rollback fails with a text of its own rather than trying the socket.
  const auto executor = lockdown_core::OperationExecutorConfig::created(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  if (!executor) co_return std::unexpected(std::string("the lockdown executor does not run in this process"));
  IpcRequest request = IpcRequest::RollbackOperations{};
  auto handling = end ? executor->end_lockdown() : executor->handle_request(std::move(request));
  const auto handled = co_await std::move(handling);
  // The Error is built only for its display text, as both callers answer a plain string.
  if (!handled) co_return std::unexpected(Error::rollback_operations_failed(handled.error().message()).message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<Outcome> run_all(std::shared_ptr<shell::App> app, std::int64_t org_id, std::int64_t student_id,
                                 bool lockdown, bool clipboard) {
  auto span = VK_INFO_SPAN(kTarget, "run_all", tracing::field("org_id", org_id),
                           tracing::field("student_id", student_id), tracing::field("lockdown", lockdown),
                           tracing::field("clipboard", clipboard));
  co_return co_await traced(std::move(span), run_all_steps(std::move(app), org_id, student_id, lockdown, clipboard));
}

asio::awaitable<Outcome> stop_all(std::shared_ptr<shell::App> app, bool lockdown, bool clipboard) {
  auto span = VK_INFO_SPAN(kTarget, "stop_all", tracing::field("lockdown", lockdown),
                           tracing::field("clipboard", clipboard));
  co_return co_await traced(std::move(span), stop_all_steps(std::move(app), lockdown, clipboard));
}

// Starts a single operation and adds it to the stored list, so that stop and stop_all can both end
// it. Unlike run_all it leaves the window and the clipboard alone and emits no event itself.
asio::awaitable<Outcome> run(std::shared_ptr<shell::App> app, std::int64_t org_id, std::int64_t student_id,
                             std::int64_t operation_id) {
  const auto state = app->state<LockdownLiteState>();
  bool started_before = false;
  {
    // The lock covers only the look-up; it is released before the exchanges below, as the state's
    // rule demands.
    auto guard = co_await state->operations->mutex.lock();
    const auto& stored = state->operations->value;
    started_before = stored && std::ranges::any_of(*stored, [&](const auto& op) { return op.id() == operation_id; });
  }
  if (started_before) {
    VK_ERROR(kTarget, "attempting to run operation that was previously started",
             tracing::field("operation_id", operation_id));
    co_return std::unexpected(Error::start_operation_failed("Operation was already started"));
  }
  auto applicable = co_await lockdown_core::get_applicable_operations(org_id, student_id);
  const auto found = applicable.find(operation_id);
  // The identifier must be among the operations that apply to this organisation and student; any
  // other is refused before a connection is made.
  if (found == applicable.end()) co_return std::unexpected(Error::invalid_operation_id());
  const ApplicableOperation operation = found->second;
  // A disabled operation counts as success, yet is neither announced, sent nor stored, so this
  // call leaves nothing for a later stop to find.
  if (!operation.is_enabled()) {
    VK_WARN(kTarget, "attempting to run disabled operation",
            tracing::debug_field("operation", protocol::debug_form(operation)));
    co_return Outcome{};
  }
  auto lite = co_await connect(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  if (!lite) co_return std::unexpected(lite.error());
  auto notify = co_await connect(lockdown_ipc::LOCKDOWN_NOTIFY_ENDPOINT);
  if (!notify) co_return std::unexpected(notify.error());
  // The announcement has to come first: the notify handler ignores the reports of an operation it
  // hasn't been told about.
  if (auto sent = co_await send_run(*notify, operation); !sent) co_return sent;
  if (auto sent = co_await send_run(*lite, operation); !sent) co_return sent;
  auto guard = co_await state->operations->mutex.lock();
  auto& stored = state->operations->value;
  // The list is absent until something has been started, so a first single operation creates it.
  if (!stored) stored.emplace();
  stored->push_back(operation);
  co_return Outcome{};
}

// Stops one operation that is in the stored list. The error tells an absent list
// (StopOperationFailed) from a list without this identifier (InvalidOperationId).
asio::awaitable<Outcome> stop(std::shared_ptr<shell::App> app, std::int64_t operation_id) {
  const auto state = app->state<LockdownLiteState>();
  std::optional<ApplicableOperation> operation;
  {
    auto guard = co_await state->operations->mutex.lock();
    auto& stored = state->operations->value;
    if (!stored) {
      VK_WARN(kTarget, "attempting to stop operation when none have been started",
              tracing::field("operation_id", operation_id));
      co_return std::unexpected(Error::stop_operation_failed("No operations have been started"));
    }
    const auto found = std::ranges::find_if(*stored, [&](const auto& op) { return op.id() == operation_id; });
    if (found == stored->end()) {
      VK_WARN(kTarget, "attempting to stop operation that hasn't been started",
              tracing::field("operation_id", operation_id));
      co_return std::unexpected(Error::invalid_operation_id());
    }
    // Copied out for two reasons: the erase below invalidates `found`, and the stop request is
    // sent after the lock has been released.
    operation = *found;
    // A disabled operation was never started: there is nothing to wait for.
    if (!operation->is_enabled()) stored->erase(found);
  }
  if (!operation->is_enabled()) {
    VK_WARN(kTarget, "attempting to stop disabled operation",
            tracing::debug_field("operation", protocol::debug_form(*operation)));
    co_return Outcome{};
  }
  auto lite = co_await connect(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT);
  if (!lite) co_return std::unexpected(lite.error());
  // A failure returns before the entry is removed, so the same stop can be tried again.
  if (auto sent = co_await send_stop(*lite, *operation); !sent) co_return sent;
  const std::vector<std::int64_t> stopped{operation_id};
  co_await forget_stopped(*state->operations, stopped, false);
  co_return Outcome{};
}

asio::awaitable<std::expected<void, std::string>> rollback() { co_return co_await roll_back_in_process(false); }

asio::awaitable<std::expected<void, std::string>> end_lockdown() { co_return co_await roll_back_in_process(true); }

asio::awaitable<Outcome> open_accessibility() {
  co_return co_await open_pane(kAccessibilityPane, Error::open_accessibility_settings_failed);
}

asio::awaitable<Outcome> open_automation() {
  co_return co_await open_pane(kAutomationPane, Error::open_automation_settings_failed);
}

// Sets the main window for a lockdown or back to normal, for run_all and stop_all. A missing
// window is an error, not a silent success.
Outcome configure_window(shell::App& app, bool locked) {
  const auto window = app.window(kMainWindowLabel);
  if (!window) return std::unexpected(Error::window_error("failed to get main window"));
  using enum shell::WindowFlag;
  // The first three flags are the opposite of `locked` and the last two follow it: locked gives a
  // window that can't be closed, maximized or minimized, is fullscreen and stays on top. They are
  // applied in this order, and a failure leaves the earlier ones set.
  const std::pair<shell::WindowFlag, bool> settings[] = {
      {Closable, !locked}, {Maximizable, !locked}, {Minimizable, !locked}, {Fullscreen, locked}, {AlwaysOnTop, locked}};
  for (auto [flag, on] : settings) {
    if (auto done = window->set_flag(flag, on); !done)
      return std::unexpected(Error::window_error(done.error().message()));
  }
  return {};
}

// Emits an event without a payload; a failure keeps the event's name beside the cause, so that the
// error tells which event was lost.
Outcome emit_event(shell::App& app, std::string_view event) {
  if (auto emitted = app.emit(event, nullptr); !emitted) {
    return std::unexpected(Error::app_emit_failed(std::string(event), emitted.error().message()));
  }
  return {};
}

shell::CommandTable command_table() {
  shell::CommandTable table;
  // The names are the argument keys the frontend sends, listed in the order of the lambda's
  // parameters. The lambda isn't a coroutine itself: it hands the application handle by value to
  // `run`, whose frame then owns it for as long as the command takes.
  table.async("run", {"orgId", "studentId", "operationId"},
              [](shell::Invocation& inv, std::int64_t org_id, std::int64_t student_id, std::int64_t operation_id) {
                return run(inv.app_handle(), org_id, student_id, operation_id);
              });
  table.async("run_all", {"orgId", "studentId", "lockdown", "clipboard"},
              [](shell::Invocation& inv, std::int64_t org_id, std::int64_t student_id, bool lockdown, bool clipboard) {
                return run_all(inv.app_handle(), org_id, student_id, lockdown, clipboard);
              });
  table.async("stop", {"operationId"},
              [](shell::Invocation& inv, std::int64_t operation_id) { return stop(inv.app_handle(), operation_id); });
  table.async("stop_all", {"lockdown", "clipboard"}, [](shell::Invocation& inv, bool lockdown, bool clipboard) {
    return stop_all(inv.app_handle(), lockdown, clipboard);
  });
  table.async("rollback", [](shell::Invocation&) { return rollback(); });
  // This lambda is a coroutine, so its return type must be written out; it can't be deduced from
  // co_return.
  table.async("clear_clipboard", [](shell::Invocation&) -> asio::awaitable<void> {
    lockdown_shared::clipboard_callbacks::clear();
    co_return;
  });
  // `text` is taken by value so that the coroutine's frame holds its own string, whenever the body
  // comes to run.
  table.async("set_clipboard_text", {"text"}, [](shell::Invocation&, std::string text) -> asio::awaitable<void> {
    lockdown_shared::clipboard_callbacks::set_approved_text(text);
    co_return;
  });
  table.async("open_accessibility", [](shell::Invocation&) { return open_accessibility(); });
  table.async("open_automation", [](shell::Invocation&) { return open_automation(); });
  return table;
}

}  // namespace vk::lockdown_lite_plugin
