// Keeps restricted programs from running while its operation is in force. The process monitor
// does blocking work (scans, signals, signature checks), so it lives on a thread of its own; the
// handler reaches it only through a command channel.
#include "lockdown-macos/process_monitor.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "handlers/macos/macos_handlers.h"
#include "runtime/channel.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core::macos {
namespace {

constexpr std::string_view kTarget = "lockdown_core::handlers::macos::process_monitor";

enum class Command { Start, Stop };

// What the handler shares with the monitor's thread. A stop cancels the scan in progress and
// wakes the thread, which then takes the command at once instead of after the scan (which may be
// reading large executables) and its tick.
class Control {
 public:
  std::stop_token scan_token() const {
    std::lock_guard lock(mutex_);
    return scans_.get_token();
  }
  // Cancels the scan in progress, and any that starts before the thread has taken the stop.
  void cancel_scans() {
    std::lock_guard lock(mutex_);
    scans_.request_stop();
    wake_locked();
  }
  // Once the thread has taken the stop: later scans run again.
  void renew_scans() {
    std::lock_guard lock(mutex_);
    if (scans_.stop_requested()) scans_ = std::stop_source();
  }
  // Has the thread look for a command now.
  void wake() {
    std::lock_guard lock(mutex_);
    wake_locked();
  }
  // Waits for `tick` to pass, a wake-up or the thread's end.
  void wait(std::stop_token thread, std::chrono::steady_clock::duration tick) {
    std::unique_lock lock(mutex_);
    woken_up_.wait_for(lock, std::move(thread), tick, [this] { return woken_; });
    woken_ = false;
  }

 private:
  void wake_locked() {
    woken_ = true;
    woken_up_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any woken_up_;
  std::stop_source scans_;
  bool woken_ = false;
};

// The monitor's thread: one command at most per wake-up or tick, and a scan once a scan period
// has passed since the last one (the first pass scans at once). It ends when the channel closes
// or its owner asks it to stop; the monitor, and with it the launch observer, goes with it.
void monitor_loop(std::stop_token stop, runtime::Receiver<Command>& commands,
                  const lockdown_macos::ProcessMonitorOptions& options, Control& control) {
  lockdown_macos::ProcessMonitor monitor(options);
  auto last_scan = std::chrono::steady_clock::now() - options.scan;
  for (bool first = true; !stop.stop_requested(); first = false) {
    if (!first) {
      control.wait(stop, options.tick);
      if (stop.stop_requested()) return;
    }
    if (auto command = commands.try_recv()) {
      if (*command == Command::Start) {
        monitor.start();
      } else {
        monitor.stop();
        control.renew_scans();
      }
    } else if (command.error() == runtime::Error::Kind::Closed) {
      return;
    }
    if (std::chrono::steady_clock::now() - last_scan >= options.scan) {
      monitor.poll(control.scan_token());
      last_scan = std::chrono::steady_clock::now();
    }
  }
}

// A failure inside the thread ends the thread only: the handler's later commands then fail.
void monitor_thread(std::stop_token stop, runtime::Receiver<Command> commands,
                    lockdown_macos::ProcessMonitorOptions options, std::shared_ptr<Control> control) {
  try {
    monitor_loop(std::move(stop), commands, options, *control);
  } catch (const std::exception& error) {
    VK_ERROR(kTarget, "process monitor thread failed", tracing::field("err", std::string(error.what())));
  }
}

class ProcessMonitor final : public OperationHandler {
 public:
  explicit ProcessMonitor(OperationDefinition definition) : definition_(std::move(definition)) {}

  asio::awaitable<Outcome> run(const ApplicableOperation& operation) override {
    auto span = VK_INFO_SPAN(kTarget, "run");
    const auto entered = span.enter();
    if (!commands_) {
      auto spawned = spawn_handler_thread();
      if (!spawned) co_return logged(std::move(spawned));
    }
    co_return logged(co_await command_then_report(Command::Start, operation.id()));
  }

  asio::awaitable<Outcome> stop(const ApplicableOperation& operation) override {
    auto span = VK_INFO_SPAN(kTarget, "stop");
    const auto entered = span.enter();
    if (!commands_) co_return Outcome{};
    co_return logged(co_await command_then_report(Command::Stop, operation.id()));
  }

 private:
  // Creates the command channel (one queued command at most) and starts the monitor's thread.
  Outcome spawn_handler_thread() {
    auto [sender, receiver] = runtime::channel<Command>(1);
    try {
      thread_ = std::jthread(monitor_thread, std::move(receiver), lockdown_macos::process_monitor_options(), control_);
    } catch (const std::system_error& error) {
      const auto text = fmt::format("failed to start process monitor: {}", error.what());
      return std::unexpected(CoreError::operation_failed(text));
    }
    commands_.emplace(std::move(sender));
    return {};
  }

  // Queues the command, waiting while another is still queued, then reports: the report says
  // the command was queued, not that the thread has acted on it. A stop first cancels the scan
  // in progress, so that neither it nor the thread's next command waits for that scan.
  asio::awaitable<Outcome> command_then_report(Command command, std::int64_t operation_id) {
    if (command == Command::Stop) control_->cancel_scans();
    auto sent = co_await commands_->send(command);
    control_->wake();
    if (!sent) {
      co_return std::unexpected(CoreError::operation_failed(
          fmt::format("failed to send command to process monitor: {}", sent.error().message())));
    }
    auto report = command == Command::Start ? report_started(kTarget, operation_id)
                                            : report_stopped(kTarget, operation_id);
    co_return co_await std::move(report);
  }

  static Outcome logged(Outcome outcome) {
    if (!outcome) VK_ERROR(kTarget, "", tracing::field("error", outcome.error().message()));
    return outcome;
  }

  OperationDefinition definition_;
  // Set by the first run and kept: a thread that has ended is not started again.
  std::optional<runtime::Sender<Command>> commands_;
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  // Destroyed first: asks the thread to stop and waits for it.
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_process_monitor(const OperationDefinition& definition) {
  return std::make_unique<ProcessMonitor>(definition);
}

}  // namespace vk::lockdown_core::macos
