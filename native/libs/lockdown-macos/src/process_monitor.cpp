/*
 * Labels running processes as restricted or not and stops the restricted ones that are
 * applications. Work arrives by two routes: a launch observer judges each new application at once
 * with a fresh state, while poll() scans the whole process table with a state kept between scans.
 * Both go through label_process, which decides from name, signature, activation policy and file
 * flags, and then try_kill_app, which signals. The kept state remembers signature outcomes,
 * verified processes and failed kills, so later scans are cheaper and eventually give up on a
 * process that cannot be stopped.
 */
#include "lockdown-macos/process_monitor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "json/utf8.h"
#include "runtime/process.h"
#include "tool-runner/command_builder.h"
#include "tracing/tracing.h"

namespace vk::lockdown_macos {
namespace {

namespace fs = std::filesystem;
using lockdown_shared::ProcessValidationError;
using macos_standin::ActivationPolicy;
using macos_standin::ProcessInfo;

constexpr std::string_view kTarget = "lockdown_macos::process_monitor";

// Names compared with the lower-cased process name.
constexpr std::array<std::string_view, 4> kRestrictedNames = {"espanso", "raycast", "screen shot", "screenshot"};
// Searched for anywhere in the lower-cased name, so "teamviewer_service" matches through
// "teamviewer". Entries must be lower case or they can never match.
constexpr std::array<std::string_view, 7> kRemoteAccessFragments = {
    "teamviewer", "logmein", "vnc server", "vncserver", "vncagent", "splashtop", "srstreamer"};
// Compared with the whole lower-cased name, so "finder" does not cover "finder helper".
// label_process consults this list only after the signature check.
constexpr std::array<std::string_view, 14> kAllowedNames = {"spotlight",
                                                            "jamf connect",
                                                            "bezeluiserver",
                                                            "vornekal helper",
                                                            "vornekal helper (renderer)",
                                                            "loginwindow",
                                                            "wi-fi",
                                                            "finder",
                                                            "vornekal",
                                                            "system events",
                                                            "systemuiserver",
                                                            "notification center",
                                                            "jamfremoteassistconnectorui",
                                                            "bitdefender endpoint security tools"};

// NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps.
constexpr unsigned kActivateToFront = 3;

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// Changes only the bytes A to Z, for example 'S' (83) to 's' (115), so the bytes of multi-byte
// UTF-8 characters stay intact.
std::string lower_case_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// Whether the signature of `path` holds. A failure is logged when the check ran, not each time
// a remembered outcome is used, so that a scan every few seconds does not repeat it.
bool signature_holds(ProcessMonitorState& state, const fs::path& path, const SignatureVerifier& verify,
                     const std::stop_token& cancel) {
  // `checked` is true when the verifier ran and false when a remembered outcome was returned.
  const auto [outcome, checked] = state.signatures.check(verify, path, cancel);
  // A cancelled check can come back as false without a log line, so the caller has to test
  // `cancel` before acting on the answer.
  if (outcome || !checked || cancel.stop_requested()) return outcome.has_value();
  const auto path_field = tracing::field("path", path.string());
  if (const auto* error = std::get_if<lockdown_shared::OsInteractionError>(&outcome.error())) {
    VK_ERROR(kTarget, "failed to perform process verification", tracing::field("err", error->message()), path_field);
    return false;
  }
  switch (std::get<ProcessValidationError>(outcome.error())) {
    case ProcessValidationError::NotSigned: VK_WARN(kTarget, "process is not signed", path_field); break;
    case ProcessValidationError::InvalidSignature: VK_WARN(kTarget, "process signature is invalid", path_field); break;
    case ProcessValidationError::ExecutableInaccessible:
      VK_WARN(kTarget, "failed to access executable", path_field);
      break;
  }
  return false;
}

// Sends `signal` to the process that was labelled, through a pidfd opened for it; false when the
// signal could not be delivered. A process that has ended meanwhile counts as stopped: once the
// pidfd is open, the pid still showing the labelled start time proves the pidfd names that process.
bool send_signal(const ProcessInfo& process, int signal) {
  auto handle = runtime::ProcessHandle::open(process.pid);
  const auto now = macos_standin::read_process(process.pid);
  if (!now || now->start_time != process.start_time) return true;
  // Reached only while the labelled process still exists, so a handle that could not be opened
  // counts as a failed delivery here.
  return handle && handle->signal(signal).has_value();
}

// Removes the launchd job labelled with the application's bundle identifier, so that a menu-bar
// application does not come back. A `launchctl` that hangs is killed at the commands' time limit.
void remove_launchd_jobs(const std::string& bundle) {
  // The outcome is only logged: a job that could not be removed does not turn the kill that came
  // before it into a failure.
  const auto status = tool_runner::CommandBuilder("launchctl").args({"remove", bundle}).run_and_wait();
  if (!status) {
    VK_ERROR(kTarget, "failed to run `launchctl`", tracing::field("err", status.error().message()),
             tracing::field("bundle", bundle));
  } else if (status->code == 0) {
    VK_INFO(kTarget, "daemons removed");
  } else if (status->code == 3) {
    VK_INFO(kTarget, "no daemons found for bundle", tracing::field("bundle", bundle));
  } else {
    VK_WARN(kTarget, "unknown code returned from `launchctl`",
            tracing::field("status", tool_runner::exit_status_text(*status)), tracing::field("bundle", bundle));
  }
}

std::vector<pid_t> pids_of(const std::set<ProcessKey>& keys) {
  std::vector<pid_t> pids;
  for (const auto& key : keys) pids.push_back(key.pid);
  return pids;
}

// A function-local static is built on first use, with thread-safe initialisation, so the order in
// which source files are initialised does not matter.
std::mutex& options_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is to shared data, so callers hold options_mutex() for as long as they use it.
ProcessMonitorOptions& options() {
  static ProcessMonitorOptions value;
  return value;
}

}  // namespace

// Returns a copy made under the lock; a later set_process_monitor_options does not alter it.
ProcessMonitorOptions process_monitor_options() {
  std::lock_guard lock(options_mutex());
  return options();
}

void set_process_monitor_options(ProcessMonitorOptions value) {
  std::lock_guard lock(options_mutex());
  options() = std::move(value);
}

// The start time tells apart two processes that were given the same pid one after the other, so a
// remembered verdict does not pass to the newcomer.
ProcessKey key_of(const ProcessInfo& process) { return {process.pid, process.start_time}; }

// The configured trust is read at each verification, not when the verifier is created. An outcome
// already in a SignatureCache stays in use until the file's identity changes.
SignatureVerifier configured_signature_verifier() {
  return [](const fs::path& path, std::stop_token cancel) {
    return verify_executable(path, configured_code_signature_trust(), std::move(cancel));
  };
}

// Identifies the file's current state without reading its contents. The change time is included
// because it moves even when a modification time is set back by hand.
std::optional<SignatureCache::FileIdentity> SignatureCache::identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Joins both parts into one number: 5 s and 7 ns give 5'000'000'007. Widening to 64 bits first
  // keeps the multiplication from overflowing.
  const auto ns = [](const auto& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// Returns the outcome and whether `verify` ran for it. A remembered outcome, good or bad, is
// reused only while the file's identity is unchanged.
std::pair<SignatureCheck, bool> SignatureCache::check(const SignatureVerifier& verify, const fs::path& path,
                                                      const std::stop_token& cancel) {
  // Taken before verifying, so that the comparison afterwards notices a file replaced during the
  // check.
  const auto before = identity_of(path);
  if (before) {
    const auto found = entries_.find(path.native());
    if (found != entries_.end() && found->second.identity == *before) return {found->second.outcome, false};
  }
  auto outcome = verify(path, cancel);
  // A cancelled check may have ended early, so its outcome is not remembered.
  if (cancel.stop_requested()) return {std::move(outcome), true};
  // A file that could not be read may be readable next time; one that changed while it was read
  // is checked again too.
  const auto* invalid = outcome ? nullptr : std::get_if<ProcessValidationError>(&outcome.error());
  const bool unreadable = invalid && *invalid == ProcessValidationError::ExecutableInaccessible;
  if (before && !unreadable && identity_of(path) == before) {
    // There is one entry for each path; the outcome for a changed file replaces the old one.
    entries_.insert_or_assign(path.native(), Entry{*before, outcome});
  }
  return {std::move(outcome), true};
}

void write_debug(tracing::DebugWriter& w, const ProcessMonitorState& state) {
  w.debug_struct("ProcessMonitorState")
      .field("tried_to_kill_list", pids_of(state.tried_to_kill_list))
      .field("unkillable_processes", pids_of(state.unkillable_processes))
      .finish();
}

// Returns true when the process is to be stopped; the first rule that matches decides. The name
// rules come before the signature and the unkillable list, so neither of those exempts a
// restricted name. After a cancellation the result means nothing and must be discarded.
bool label_process(ProcessMonitorState& state, const ProcessInfo& process, const SignatureVerifier& verify,
                   const std::stop_token& cancel) {
  if (process.pid == ::getpid()) return false;
  const auto name = lower_case_ascii(json::lossy_utf8(process.name));
  if (is_one_of(name, kRestrictedNames)) return true;
  if (std::ranges::any_of(kRemoteAccessFragments, [&](auto fragment) { return name.contains(fragment); })) return true;
  const auto key = key_of(process);
  if (state.unkillable_processes.contains(key)) return false;
  // Without an executable path neither the signature nor the file flags can be looked up, so the
  // process is left alone.
  if (!process.exe) return false;
  // Every allowance below holds only for a program whose signature verified.
  if (!state.verified_processes.contains(key)) {
    if (!signature_holds(state, *process.exe, verify, cancel)) return true;
    // Only successes are recorded, under pid and start time, so a running process is verified once
    // while a failed one is looked up again in the next scan.
    state.verified_processes.insert(key);
  }
  if (is_one_of(name, kAllowedNames)) return false;

  if (const auto application = macos_standin::workspace().running_application(process.pid)) {
    // For Apple's bundles only Regular applications are restricted. For others both Regular and
    // Accessory are, and only Prohibited ones pass.
    const bool apple = application->bundle_identifier && application->bundle_identifier->starts_with("com.apple");
    if (apple && application->activation_policy != ActivationPolicy::Regular) return false;
    return application->activation_policy != ActivationPolicy::Prohibited;
  }
  // Not an application: restricted unless System Integrity Protection guards its executable.
  const auto flags = macos_standin::file_flags(*process.exe);
  // Flags that cannot be read also leave the process unrestricted.
  if (!flags || (*flags & macos_standin::SF_RESTRICTED) != 0) return false;
  VK_DEBUG(kTarget, "non-application process is not restricted", tracing::field("pid", process.pid),
           tracing::field("name", name), tracing::field("path", process.exe->string()));
  return true;
}

// Returns true only when a signal could not be delivered. False means either that there was
// nothing to signal or that the signal was sent, not that the process has ended. `pid` must be in
// the last refresh of `state.system`, or nothing happens.
bool try_kill_app(ProcessMonitorState& state, pid_t pid, bool force_kill) {
  const auto* process = state.system.find(pid);
  const std::string name = process ? process->name : "unknown";
  const auto span = VK_INFO_SPAN(kTarget, "try_kill_app", tracing::debug_field("state", state),
                                 tracing::field("pid", pid), tracing::field("force_kill", force_kill),
                                 tracing::field("process_name", name));
  const auto entered = span.enter();
  const auto application = macos_standin::workspace().running_application(pid);
  // Only applications are ever signalled.
  if (!process || !application) return false;

  // Accessory applications get SIGKILL whatever `force_kill` says, and their launchd job is
  // removed once the signal is out.
  if (application->activation_policy == ActivationPolicy::Accessory) {
    VK_INFO(kTarget, "killing accessory app");
    if (!send_signal(*process, SIGKILL)) {
      VK_WARN(kTarget, "failed to stop process");
      return true;
    }
    if (application->bundle_identifier) remove_launchd_jobs(*application->bundle_identifier);
    return false;
  }
  VK_INFO(kTarget, "killing regular process");
  // SIGTERM lets a regular application shut down by itself; SIGKILL cannot be caught and is kept
  // for the forced attempt.
  if (!send_signal(*process, force_kill ? SIGKILL : SIGTERM)) {
    VK_WARN(kTarget, "failed to stop process");
    return true;
  }
  return false;
}

// Uses a state of its own, so it shares neither caches nor kill lists with the monitor's scans and
// needs no lock against them.
void process_launch_callback(const macos_standin::RunningApplication& application, const SignatureVerifier& verify) {
  const pid_t pids[] = {application.pid};
  ProcessMonitorState state;
  state.system.refresh(pids);
  // Without a localized name the application is left to the next scan.
  if (!application.localized_name) return;
  const auto* process = state.system.find(application.pid);
  if (!process || !label_process(state, *process, verify)) return;
  // A delivered SIGTERM ends the work here. An application that ignores it is met by the next
  // scan, which uses SIGKILL after a pause.
  if (!try_kill_app(state, application.pid, false)) return;
  state.system.refresh(pids);
  if (try_kill_app(state, application.pid, true)) {
    VK_WARN(kTarget, "failed to kill launched process", tracing::field("pid", application.pid),
            tracing::field("name", *application.localized_name));
  }
}

ProcessMonitor::ProcessMonitor(ProcessMonitorOptions options) : options_(std::move(options)) {}

void ProcessMonitor::start() {
  if (observer_) {
    VK_WARN(kTarget, "process monitor already started");
    return;
  }
  // The observer runs on whichever thread posts the launch, with its own state.
  observer_ = macos_standin::workspace().add_launch_observer(
      [verify = options_.verify](const macos_standin::RunningApplication& application) {
        // The block holds a copy of the verifier and not `this`, so a running callback does not
        // depend on the monitor's lifetime.
        process_launch_callback(application, verify);
      });
}

// Emptying `observer_` first makes a second stop() do nothing and lets start() register again.
void ProcessMonitor::stop() {
  if (auto observer = std::exchange(observer_, std::nullopt)) macos_standin::workspace().remove_observer(*observer);
}

void ProcessMonitor::poll(std::stop_token cancel) {
  if (started()) kill_illegal_processes(cancel);
}

// Stops every restricted application: SIGTERM in a first pass, SIGKILL to those that survived it
// a moment later; a process whose forced stop fails in two scans is given up on. A cancelled scan
// signals nothing more.
void ProcessMonitor::kill_illegal_processes(const std::stop_token& cancel) {
  state_.system.refresh();
  std::vector<ProcessKey> candidates;
  for (const auto& [pid, process] : state_.system.processes()) {
    const bool restricted = label_process(state_, process, options_.verify, cancel);
    // Must come before the label is used, since a check cut short by cancellation can label a
    // process as restricted.
    if (cancel.stop_requested()) return;
    // Keys are kept instead of pointers into the process table, because the table is refreshed
    // before the second pass.
    if (restricted) candidates.push_back(key_of(process));
  }
  if (candidates.empty()) return;

  for (const auto& candidate : candidates) {
    if (cancel.stop_requested()) return;
    // True when SIGTERM could not be sent and an earlier scan had already failed to force this
    // process; it is then brought to the front before the last forced attempt.
    if (try_kill_app(state_, candidate.pid, false) && state_.tried_to_kill_list.contains(candidate)) {
      (void)macos_standin::workspace().activate(candidate.pid, kActivateToFront);
    }
  }
  std::mutex mutex;
  std::condition_variable_any paused;
  std::unique_lock lock(mutex);
  // The predicate is never true and nobody notifies, so this is a plain pause of `kill_pause` that
  // a cancellation cuts short. wait_for returns false in either case, and the second test detects
  // the cancellation.
  if (paused.wait_for(lock, cancel, options_.kill_pause, [] { return false; }) || cancel.stop_requested()) return;

  std::vector<pid_t> pids;
  for (const auto& candidate : candidates) pids.push_back(candidate.pid);
  state_.system.refresh(pids);
  for (const auto& candidate : candidates) {
    if (cancel.stop_requested()) return;
    const auto* process = state_.system.find(candidate.pid);
    // Skips a process that has ended or whose pid now belongs to another one. If pid 412 was
    // labelled with start time 100 and now shows 250, the keys differ and the newcomer is not
    // signalled.
    if (!process || key_of(*process) != candidate || process->status == macos_standin::ProcessStatus::Dead) continue;
    if (!try_kill_app(state_, candidate.pid, true)) continue;
    // The first scan with a failed SIGKILL finds no entry and adds one below. The second erases it
    // and moves the process to `unkillable_processes`, where label_process lets it pass unless a
    // name rule matches first.
    if (state_.tried_to_kill_list.erase(candidate) > 0) {
      VK_WARN(kTarget, "process is unkillable, adding to allow list", tracing::field("pid", candidate.pid));
      state_.unkillable_processes.insert(candidate);
    } else {
      state_.tried_to_kill_list.insert(candidate);
    }
  }
}

}  // namespace vk::lockdown_macos
