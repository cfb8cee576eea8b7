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

// The monitor's thread: one command at most per tick, and a scan once a scan period has passed
// since the last one (the first pass scans at once). It ends when the channel closes or its
// owner asks it to stop; the monitor, and with it the launch observer, goes with it.
void monitor_loop(std::stop_token stop, runtime::Receiver<Command>& commands,
                  const lockdown_macos::ProcessMonitorOptions& options) {
  lockdown_macos::ProcessMonitor monitor(options);
  auto last_scan = std::chrono::steady_clock::now() - options.scan;
  std::mutex mutex;
  std::condition_variable_any woken;
  for (bool first = true; !stop.stop_requested(); first = false) {
    if (!first) {
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, options.tick, [] { return false; });
      if (stop.stop_requested()) return;
    }
    if (auto command = commands.try_recv()) {
      if (*command == Command::Start) monitor.start();
      else monitor.stop();
    } else if (command.error() == runtime::Error::Kind::Closed) {
      return;
    }
    if (std::chrono::steady_clock::now() - last_scan >= options.scan) {
      monitor.poll();
      last_scan = std::chrono::steady_clock::now();
    }
  }
}

// A failure inside the thread ends the thread only: the handler's later commands then fail.
void monitor_thread(std::stop_token stop, runtime::Receiver<Command> commands,
                    lockdown_macos::ProcessMonitorOptions options) {
  try {
    monitor_loop(std::move(stop), commands, options);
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
      thread_ = std::jthread(monitor_thread, std::move(receiver), lockdown_macos::process_monitor_options());
    } catch (const std::system_error& error) {
      const auto text = fmt::format("failed to start process monitor: {}", error.what());
      return std::unexpected(CoreError::operation_failed(text));
    }
    commands_.emplace(std::move(sender));
    return {};
  }

  // Queues the command, waiting while another is still queued, then reports: the report says
  // the command was queued, not that the thread has acted on it.
  asio::awaitable<Outcome> command_then_report(Command command, std::int64_t operation_id) {
    if (auto sent = co_await commands_->send(command); !sent) {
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
  // Destroyed first: asks the thread to stop and waits for it.
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<OperationHandler> make_process_monitor(const OperationDefinition& definition) {
  return std::make_unique<ProcessMonitor>(definition);
}

}  // namespace vk::lockdown_core::macos
