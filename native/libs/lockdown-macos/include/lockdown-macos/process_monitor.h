#pragma once

// Keeps restricted programs from running while an exam is in progress, in two ways at once while
// the monitor is started: a scan of the whole process table (`poll`, driven by the monitor's own
// thread) stops every process labelled restricted, with SIGTERM first and SIGKILL once it has
// survived; and a launch observer stops a restricted application as soon as it is launched.
//
// Only a process with a running-application record is ever signalled, and a signal goes through a
// pidfd opened for the very process that was labelled (pid and start time), never to a later
// process that reuses its pid. Name allowances apply only to programs whose signature verified.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "lockdown-macos/code_signature.h"
#include "macos-standin/system.h"
#include "macos-standin/workspace.h"
#include "tracing/debug.h"

namespace vk::lockdown_macos {

// One process as the monitor remembers it: its pid and when it started.
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  friend auto operator<=>(const ProcessKey&, const ProcessKey&) = default;
};
ProcessKey key_of(const macos_standin::ProcessInfo& process);

using SignatureCheck = std::expected<void, CodeSignatureFailure>;
// Checks the code signature of an executable file; ends soon once its token is cancelled.
using SignatureVerifier = std::function<SignatureCheck(const std::filesystem::path&, std::stop_token)>;
// verify_executable against the roots this build trusts.
SignatureVerifier configured_signature_verifier();

// Outcomes of signature checks by executable file, so that a scan hashes each program once
// rather than once per process and scan. An entry holds while the file keeps its identity
// (device, inode, size, modification and change times); an unreadable file is checked again.
class SignatureCache {
 public:
  // The outcome for `path` and whether it was checked now (false: remembered). A check that
  // `cancel` ended is not remembered.
  std::pair<SignatureCheck, bool> check(const SignatureVerifier& verify, const std::filesystem::path& path,
                                        const std::stop_token& cancel = {});
  std::size_t size() const { return entries_.size(); }

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  static std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

  struct Entry {
    FileIdentity identity;
    SignatureCheck outcome;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// What the scan knows and remembers. Entries of ended processes stay; being keyed by start time
// too, they never apply to a later process with the same pid.
struct ProcessMonitorState {
  macos_standin::ProcessTable system;
  // Processes whose forced stop failed once.
  std::set<ProcessKey> tried_to_kill_list;
  // Processes given up on: allowed by every check after the name rules.
  std::set<ProcessKey> unkillable_processes;
  // Processes whose executable passed the signature check.
  std::set<ProcessKey> verified_processes;
  SignatureCache signatures;
};

// "ProcessMonitorState { tried_to_kill_list: [pids], unkillable_processes: [pids] }".
void write_debug(tracing::DebugWriter& w, const ProcessMonitorState& state);

// Whether `process` is restricted (to be stopped). May add it to `state.verified_processes` and
// remembers signature checks in `state.signatures`. Once `cancel` is requested the answer means
// nothing: the caller gives up.
bool label_process(ProcessMonitorState& state, const macos_standin::ProcessInfo& process,
                   const SignatureVerifier& verify, const std::stop_token& cancel = {});

// Tries to stop the process `pid` of the state's table; true when stopping failed. Does nothing
// (and does not fail) for a process that is not in the table or has no running-application record.
bool try_kill_app(ProcessMonitorState& state, pid_t pid, bool force_kill);

// The launch path: labels the launched application and stops it when restricted, with a state of
// its own (nothing is shared with the scan, so every launch checks the signature).
void process_launch_callback(const macos_standin::RunningApplication& application, const SignatureVerifier& verify);

// How the monitor checks signatures, and its pace: its thread looks for a command every `tick`
// and scans every `scan`; a scan pauses `kill_pause` between its two passes.
struct ProcessMonitorOptions {
  SignatureVerifier verify = configured_signature_verifier();
  std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
  std::chrono::steady_clock::duration scan = std::chrono::seconds(5);
  std::chrono::steady_clock::duration kill_pause = std::chrono::milliseconds(200);
};
// The options the monitor's thread starts with: the defaults above unless set otherwise (tests
// scale the periods down).
ProcessMonitorOptions process_monitor_options();
void set_process_monitor_options(ProcessMonitorOptions options);

// Owned by one thread: start, stop and poll are called there only.
class ProcessMonitor {
 public:
  explicit ProcessMonitor(ProcessMonitorOptions options = {});
  ~ProcessMonitor() { stop(); }
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Registers the launch observer; a second start only logs a warning.
  void start();
  // Removes the launch observer, if any; the state's sets are kept.
  void stop();
  bool started() const { return observer_.has_value(); }
  // One scan of the whole process table while started; nothing while stopped. Once `cancel` is
  // requested the scan ends soon, signalling nothing more (a stop need not wait for it).
  void poll(std::stop_token cancel = {});

  const ProcessMonitorState& state() const { return state_; }

 private:
  void kill_illegal_processes(const std::stop_token& cancel);

  ProcessMonitorOptions options_;
  ProcessMonitorState state_;
  std::optional<macos_standin::ObserverId> observer_;
};

}  // namespace vk::lockdown_macos
