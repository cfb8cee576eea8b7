// The process monitor: labelling by name, signature, application kind and file flags; and real
// child processes stopped by a scan or on launch, only when they are registered applications.
#include "lockdown-macos/process_monitor.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <thread>

#include "macos-standin/platform.h"
#include "macos-standin/tools.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "tool-runner/command_builder.h"
#include "tracing/testing.h"

namespace vk::lockdown_macos {
namespace {

namespace fs = std::filesystem;
using lockdown_shared::OsInteractionError;
using lockdown_shared::ProcessValidationError;
using macos_standin::ActivationPolicy;
using macos_standin::ProcessInfo;
using macos_standin::RunningApplication;
using tracing::testing::ScopedCapture;

// Reached only when something goes wrong, so a generous value does not slow down a passing run.
constexpr auto kWaitLimit = std::chrono::seconds(30);

std::size_t count_events(const ScopedCapture& capture, std::string_view message) {
  const auto events = capture.events();
  return std::ranges::count_if(events, [&](const auto& event) { return event.message == message; });
}

// A field of the innermost span around `event`.
std::string span_field(const tracing::testing::CapturedEvent& event, std::string_view name) {
  // An event outside any span gives an empty string, which matches no pid in the callers'
  // comparisons.
  if (event.spans.empty()) return {};
  for (const auto& field : event.spans.back().fields) {
    if (field.name == name) return field.value;
  }
  return {};
}

// A verifier that answers per path and counts its calls.
struct FakeVerifier {
  // Answers by exact path; a path without an entry counts as not signed, so a default FakeVerifier
  // reports every executable as unsigned.
  std::map<fs::path, SignatureCheck> outcomes;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // The returned function copies the outcomes but shares the counter. It therefore works after a
  // temporary FakeVerifier is gone, and the calls it makes still show in the original's counter.
  // Outcomes changed after get() do not reach it.
  SignatureVerifier get() const {
    return [outcomes = outcomes, calls = calls](const fs::path& path, std::stop_token) -> SignatureCheck {
      ++*calls;
      const auto found = outcomes.find(path);
      if (found == outcomes.end()) return std::unexpected(ProcessValidationError::NotSigned);
      return found->second;
    };
  }
};

// Has the kernel refuse SIGKILL sent through a pidfd from the calling thread, as it refuses a
// signal to a process of another user; SIGTERM still goes through. Only this thread is filtered.
void refuse_sigkill_on_this_thread() {
  // The two numbers of each jump say how many instructions to skip when the comparison holds and
  // when it fails. Another architecture or another system call falls through to an ALLOW. For
  // pidfd_send_signal the second argument is loaded: SIGKILL skips nothing and gets EPERM, while
  // SIGTERM skips one instruction and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGKILL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without this flag the kernel lets only a privileged process install a filter. Neither the flag
  // nor the filter can be taken back, so the caller must be a thread that ends soon after.
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
  // The flags argument is 0, so the filter is not spread to the other threads of the process.
  ASSERT_EQ(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program), 0) << std::strerror(errno);
}

// Owns real child processes and clears the simulated workspace and file flags around each test.
// Tests get children from spawn() and collect their end through exit_of(); whatever is left over
// is killed in the destructor.
class ProcessMonitorTest : public ::testing::Test {
 protected:
  ProcessMonitorTest() {
    static std::atomic<int> counter;
    dir_ = fs::temp_directory_path() / ("vk-procmon-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    tools_.emplace(dir_ / "tools");
    macos_standin::reset();
  }
  ~ProcessMonitorTest() override {
    // Children that a failed test left behind are killed and reaped while the runtime still works.
    // Errors are ignored, since a child may have ended already.
    for (auto& child : children_) {
      (void)child.kill();
      (void)runtime_.block_on(child.wait());
    }
    tools_.reset();
    fs::remove_all(dir_);
    macos_standin::reset();
  }

  // A real child, once it runs the program it was started for (named `name` in the table).
  runtime::Child& spawn(std::vector<std::string> argv, std::string_view name) {
    // The Child is bound to this runtime's executor, so the runtime has to outlive it.
    auto child = runtime::Child::spawn(runtime_.executor(), runtime::Command{std::move(argv)});
    EXPECT_TRUE(child) << child.error().to_string();
    auto& spawned = children_.emplace_back(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // A new child first shows under the name of the program that started it, and a stubborn one
    // runs as a shell before it becomes sleep. Waiting for the final name therefore also ensures
    // that the shell has set its trap before a signal can arrive.
    for (;;) {
      const auto process = macos_standin::read_process(spawned.id());
      if (process && process->name == name) break;
      // On a time-out the test is marked as failed, but the child is still returned and stays in
      // children_, so the destructor ends it.
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the child did not come to run " << name;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return spawned;
  }
  // A child that ignores SIGTERM.
  runtime::Child& spawn_stubborn() { return spawn({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"}, "sleep"); }

  // How the child ended, within the wait limit.
  std::optional<runtime::ExitStatus> exit_of(runtime::Child& child) {
    // Two layers can fail: the outer result is empty when the time limit passes, the inner one
    // when waiting for the child fails.
    auto status = runtime_.block_on(runtime::timeout(kWaitLimit, child.wait()));
    if (!status || !*status) {
      ADD_FAILURE() << "the child did not end within the wait limit";
      return std::nullopt;
    }
    // This destroys the Child, so the caller's reference is dead afterwards; a test that needs the
    // pid later must copy it before calling exit_of(). After a failed wait the child stays listed
    // for the destructor.
    children_.remove_if([&](const auto& c) { return &c == &child; });
    return **status;
  }
  // An ended child keeps its table entry as a zombie until it is waited for, so the presence of an
  // entry alone does not mean that it runs.
  static bool alive(pid_t pid) {
    const auto process = macos_standin::read_process(pid);
    return process && process->status != macos_standin::ProcessStatus::Zombie;
  }
  // Announces the process as a running application. The announcement also reaches a monitor that
  // is already started, so tests of scans register first and call start() afterwards.
  static void register_application(pid_t pid, ActivationPolicy policy = ActivationPolicy::Regular,
                                   std::optional<std::string> bundle = "com.example.sleeper") {
    macos_standin::simulated_workspace().launch({pid, "Sleeper", std::move(bundle), policy});
  }
  fs::path file(const std::string& name) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is used.
    std::ofstream(dir_ / name) << name;
    return dir_ / name;
  }

  fs::path dir_;
  std::optional<macos_standin::ToolDriver> tools_;
  runtime::Runtime runtime_{1};
  // A list, because spawn() hands out references that must stay valid while further children are
  // added. Declared after runtime_, so that it is destroyed first.
  std::list<runtime::Child> children_;
};

// One row of the labelling table: what the process looks like, what the verifier answers for its
// executable, and the label expected from that.
struct LabelCase {
  std::string what;
  std::string name;
  SignatureCheck signature;  // of the executable
  std::optional<RunningApplication> application;
  std::uint32_t flags = 0;
  bool restricted;
  bool unkillable = false;
};

SignatureCheck valid() { return {}; }
SignatureCheck failed(ProcessValidationError error) { return std::unexpected(error); }
// A failure of the check itself, as opposed to a verdict on the signature; the labelling must
// treat both as not valid.
SignatureCheck unchecked() {
  return std::unexpected(OsInteractionError(OsInteractionError::Kind::CodeSignVerificationFailed, "not a Mach-O file"));
}
// The pid 0 is replaced by the row's own pid before the application is registered.
RunningApplication app(std::string bundle, ActivationPolicy policy) { return {0, "App", std::move(bundle), policy}; }

// The rows pin down which rule wins when several apply. A restricted name beats a valid signature,
// the protected file flag and even the give-up list, as the xvncserver row shows. The give-up list
// in turn beats the application kind: someapp is a regular application and is still allowed.
TEST_F(ProcessMonitorTest, LabelsByNameThenSignatureThenApplicationKind) {
  const auto regular = ActivationPolicy::Regular, accessory = ActivationPolicy::Accessory;
  // An allowed name helps only with a valid signature; each of the four failures restricts it.
  // Among applications, a background-only one is allowed, and an accessory only if its bundle
  // starts with com.apple in exactly that case. The protected file flag decides for processes that
  // are not applications: daemon is allowed with it and restricted without it.
  const std::vector<LabelCase> cases = {
      {"restricted name", "Screenshot", valid(), std::nullopt, macos_standin::SF_RESTRICTED, true},
      {"remote access in any case", "TeamViewer_Desktop", valid(), std::nullopt, macos_standin::SF_RESTRICTED, true},
      {"remote access fragment, given up on", "xvncserver", valid(), std::nullopt, 0, true, true},
      {"given up on", "someapp", valid(), app("com.example", regular), 0, false, true},
      {"allowed name, valid", "Finder", valid(), app("com.example", regular), 0, false},
      {"allowed name, invalid", "Finder", failed(ProcessValidationError::InvalidSignature), std::nullopt, 0, true},
      {"allowed name, not signed", "finder", failed(ProcessValidationError::NotSigned), std::nullopt, 0, true},
      {"allowed name, unreadable", "finder", failed(ProcessValidationError::ExecutableInaccessible), std::nullopt, 0,
       true},
      {"allowed name, check failed", "finder", unchecked(), std::nullopt, 0, true},
      {"apple, regular", "music", valid(), app("com.apple.Music", regular), 0, true},
      {"apple, accessory", "music", valid(), app("com.apple.Music", accessory), 0, false},
      {"Apple spelled otherwise", "music", valid(), app("com.Apple.Music", accessory), 0, true},
      {"background only", "agent", valid(), app("com.example.agent", ActivationPolicy::Prohibited), 0, false},
      {"other vendor's accessory", "menu", valid(), app("com.example.menu", accessory), 0, true},
      {"no bundle, regular", "tool", valid(), app("", regular), 0, true},
      {"not an application, protected", "daemon", valid(), std::nullopt, macos_standin::SF_RESTRICTED, false},
      {"not an application", "daemon", valid(), std::nullopt, 0, true},
  };
  // Linux gives out no pid above 4,194,304, so the rows, which start at 5,000,001, cannot collide
  // with a real process.
  pid_t pid = 5'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++pid;
    // A file of its own for each row keeps the flags and the verifier's answer of one row from
    // reaching the next.
    const auto exe = file("exe-" + std::to_string(pid));
    macos_standin::set_file_flags(exe, c.flags);
    if (c.application) {
      auto application = *c.application;
      application.pid = pid;
      // An empty bundle in the table means that the application has none.
      if (application.bundle_identifier == "") application.bundle_identifier.reset();
      macos_standin::simulated_workspace().launch(application);
    }
    FakeVerifier verifier{{{exe, c.signature}}};
    ProcessMonitorState state;
    const ProcessInfo process{pid, c.name, exe, macos_standin::ProcessStatus::Sleep, 77};
    if (c.unkillable) state.unkillable_processes.insert(key_of(process));
    EXPECT_EQ(label_process(state, process, verifier.get()), c.restricted);
    // A process is remembered as verified only if the verifier was really asked and found the
    // signature valid. In the row for the given-up someapp, for example, the signature is valid,
    // but a label reached without a call must leave no entry.
    EXPECT_EQ(state.verified_processes.contains(key_of(process)), c.signature.has_value() && *verifier.calls == 1);
  }
}

TEST_F(ProcessMonitorTest, ThisProgramAndProcessesWithoutAKnownExecutableAreAllowed) {
  FakeVerifier verifier;
  ProcessMonitorState state;
  // The name alone would restrict any other process, so this shows that the program's own pid is
  // checked before the names.
  EXPECT_FALSE(label_process(state, {::getpid(), "teamviewer", file("self"), {}, 1}, verifier.get()));
  // Without a path there is nothing to verify, and the process is allowed instead of being
  // restricted on a guess.
  EXPECT_FALSE(label_process(state, {5'100'000, "someapp", std::nullopt, {}, 1}, verifier.get()));
  EXPECT_EQ(*verifier.calls, 0);
}

TEST_F(ProcessMonitorTest, VerificationIsRememberedPerProcessAndStartTimeAndPerExecutableFile) {
  const auto exe = file("app");
  FakeVerifier verifier{{{exe, valid()}}};
  ProcessMonitorState state;
  const ProcessInfo first{5'200'000, "someapp", exe, {}, 100};
  // With this flag a verified process that is no application is allowed, so the labels below
  // depend on the signature alone.
  macos_standin::set_file_flags(exe, macos_standin::SF_RESTRICTED);
  EXPECT_FALSE(label_process(state, first, verifier.get()));
  EXPECT_FALSE(label_process(state, first, verifier.get()));
  // The second labelling finds the process among the verified ones, so the count stays at 1.
  EXPECT_EQ(*verifier.calls, 1);

  // A later process with the same pid is not the verified one: its own executable is checked.
  const auto other = file("other");
  // Only the start time, 101 instead of 100, tells this process from the first one with the same
  // pid.
  const ProcessInfo reused{first.pid, "someapp", other, {}, 101};
  EXPECT_TRUE(label_process(state, reused, verifier.get())) << "not signed";
  EXPECT_EQ(*verifier.calls, 2);

  // Another process of a checked file reuses the outcome until the file changes.
  EXPECT_TRUE(label_process(state, {5'200'001, "someapp", other, {}, 5}, verifier.get()));
  EXPECT_EQ(*verifier.calls, 2);
  // Appending alters the size as well as the modification time, so the stored outcome no longer
  // fits the file and the verifier is asked a third time.
  std::ofstream(other, std::ios::app) << "changed";
  EXPECT_TRUE(label_process(state, {5'200'002, "someapp", other, {}, 5}, verifier.get()));
  EXPECT_EQ(*verifier.calls, 3);
}

TEST_F(ProcessMonitorTest, AnUnreadableExecutableIsCheckedAgain) {
  const auto exe = file("locked");
  FakeVerifier verifier{{{exe, failed(ProcessValidationError::ExecutableInaccessible)}}};
  SignatureCache cache;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(cache.check(verifier.get(), exe).second) << i;
  // Failing to read a file says nothing about its signature. Storing that outcome would keep it in
  // force after the file becomes readable, so the cache stays empty.
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ProcessMonitorTest, AScanWithAnEmptyApplicationRegistrySignalsNothing) {
  // The child is deliberately not registered as an application: a restricted label alone must not
  // be enough for a signal.
  auto& child = spawn({"sleep", "1000"}, "sleep");
  // Every process of the machine labels restricted, as every ELF program does with the real check
  // (shown on the child), without reading every executable of the machine.
  ProcessMonitor monitor({.verify = FakeVerifier().get()});
  // A separate state, so that labelling the child here does not fill the monitor's own memory
  // before its scan.
  ProcessMonitorState probe;
  probe.system.refresh();
  ASSERT_NE(probe.system.find(child.id()), nullptr);
  ASSERT_TRUE(label_process(probe, *probe.system.find(child.id()), configured_signature_verifier()))
      << "an ELF program labels restricted";

  ScopedCapture capture;
  monitor.start();
  monitor.poll();
  EXPECT_TRUE(alive(child.id()));
  EXPECT_EQ(count_events(capture, "killing regular process") + count_events(capture, "killing accessory app"), 0u);
  // Guards against an empty success: a scan that did nothing would also send no signals, so at
  // least one labelling event must have been logged.
  EXPECT_GT(
      count_events(capture, "failed to perform process verification") + count_events(capture, "process is not signed"),
      0u)
      << "the table was labelled";
}

TEST_F(ProcessMonitorTest, AScanStopsARegisteredApplicationWithSigtermThenSigkill) {
  struct Case {
    bool ignores_sigterm;
    int signal;
  };
  // A plain sleep ends by SIGTERM; the stubborn child survives that and shows that the forced pass
  // follows within the same scan.
  for (const auto& c : {Case{false, SIGTERM}, Case{true, SIGKILL}}) {
    SCOPED_TRACE(c.ignores_sigterm);
    auto& child = c.ignores_sigterm ? spawn_stubborn() : spawn({"sleep", "1000"}, "sleep");
    // Copied now, because exit_of() destroys the Child and the pid is still needed for the events.
    const pid_t pid = child.id();
    register_application(pid);
    ProcessMonitor monitor({.verify = FakeVerifier().get()});
    monitor.poll();
    EXPECT_TRUE(alive(pid)) << "a stopped monitor does not scan";
    ScopedCapture capture;
    monitor.start();
    monitor.poll();
    const auto status = exit_of(child);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, c.signal);
    // One try in each pass: SIGTERM first, then SIGKILL to the same process.
    std::vector<std::string> tries;
    for (const auto& event : capture.events()) {
      if (event.message == "killing regular process" && span_field(event, "pid") == std::to_string(pid)) {
        tries.push_back(span_field(event, "force_kill"));
      }
    }
    // The forced try is expected in the first case too, even though the exit status shows that
    // SIGTERM had already ended the child.
    EXPECT_EQ(tries, (std::vector<std::string>{"false", "true"}));
  }
}

TEST_F(ProcessMonitorTest, AnAccessoryApplicationIsKilledAndItsLaunchdJobRemoved) {
  // Exit code 3 from launchctl is taken to mean that no such job exists; it leads to the event
  // counted at the end and not to a failed stop.
  tools_->answer("launchctl", {3, "", ""});
  auto& child = spawn_stubborn();
  register_application(child.id(), ActivationPolicy::Accessory, "com.example.menu");
  ScopedCapture capture;
  ProcessMonitorState state;
  state.system.refresh();
  // No force is asked for, yet an accessory gets SIGKILL right away. The result false means that
  // the process no longer counts as running.
  EXPECT_FALSE(try_kill_app(state, child.id(), false));
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL) << "an accessory is killed at once";
  EXPECT_EQ(tools_->calls(), (std::vector<macos_standin::ToolCall>{{"launchctl", {"remove", "com.example.menu"}}}));
  EXPECT_EQ(count_events(capture, "no daemons found for bundle"), 1u);
}

TEST_F(ProcessMonitorTest, AnEntryOfAnEndedProcessNeverSignalsTheProcessNowHoldingItsPid) {
  auto& child = spawn({"sleep", "1000"}, "sleep");
  register_application(child.id());
  ProcessMonitorState state;
  state.system.refresh();
  auto stale = *state.system.find(child.id());
  // Shifting the start time turns the entry into that of an earlier process with the same pid. The
  // stop has to compare it with the live process before it signals.
  stale.start_time += 1;
  state.system.insert(stale);
  EXPECT_FALSE(try_kill_app(state, child.id(), true)) << "an ended process counts as stopped";
  // Had the monitor's SIGKILL reached it, the child would end by that and not by this.
  ASSERT_TRUE(child.kill(SIGUSR1));
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGUSR1);
}

TEST_F(ProcessMonitorTest, ALaunchedRestrictedApplicationIsStoppedAtOnce) {
  auto& unnamed = spawn({"sleep", "1000"}, "sleep");
  auto& named = spawn({"sleep", "1000"}, "sleep");
  // Uses the monitor's default settings, so the real signature check labels the children.
  ProcessMonitor monitor;
  monitor.start();
  monitor.start();  // only warns
  // A second observer would handle each launch twice, so the repeated start must not add one.
  EXPECT_EQ(macos_standin::simulated_workspace().observers(), 1u);
  macos_standin::simulated_workspace().launch({unnamed.id(), std::nullopt, "com.example.a", ActivationPolicy::Regular});
  EXPECT_TRUE(alive(unnamed.id())) << "without a localized name it is left to the next scan";
  macos_standin::simulated_workspace().launch({named.id(), "Sleeper", "com.example.b", ActivationPolicy::Regular});
  const auto status = exit_of(named);
  ASSERT_TRUE(status);
  // No poll() has run, so the signal can only come from the handling of the launch.
  EXPECT_EQ(status->signal, SIGTERM);

  monitor.stop();
  EXPECT_EQ(macos_standin::simulated_workspace().observers(), 0u);
}

// A process whose forced stop fails in two scans is given up on; from then on no scan signals it.
// The child ignores SIGTERM, and the scans run on a thread whose SIGKILL the kernel refuses.
TEST_F(ProcessMonitorTest, AProcessWhoseForcedStopFailsInTwoScansIsGivenUpOn) {
  auto& child = spawn_stubborn();
  const pid_t pid = child.id();
  register_application(pid);
  ProcessMonitor monitor({.verify = FakeVerifier().get(), .kill_pause = std::chrono::milliseconds(1)});
  monitor.start();
  ScopedCapture capture;
  // What the monitor's state and the log show after one scan; the three records are compared once
  // the scanning thread has ended.
  struct AfterScan {
    bool tried;
    bool given_up;
    std::size_t signals;  // tries to stop the child so far
  };
  std::vector<AfterScan> scans;
  const auto tries = [&] {
    std::size_t count = 0;
    for (const auto& event : capture.events()) {
      if (event.message == "killing regular process" && span_field(event, "pid") == std::to_string(pid)) ++count;
    }
    return count;
  };
  // The filter cannot be removed, so the scans get a thread of their own and the main thread stays
  // able to kill the child. The join comes before the results are read, so they need no lock.
  std::thread([&] {
    refuse_sigkill_on_this_thread();
    for (int scan = 0; scan < 3; ++scan) {
      monitor.poll();
      const auto& state = monitor.state();
      // The pointer from find() is used unchecked, which holds because the child outlives all
      // three scans and so stays in the table.
      const auto key = key_of(*state.system.find(pid));
      scans.push_back({state.tried_to_kill_list.contains(key), state.unkillable_processes.contains(key), tries()});
    }
  }).join();
  ASSERT_EQ(scans.size(), 3u);
  // Each scan that tries sends SIGTERM, then SIGKILL.
  EXPECT_TRUE(scans[0].tried && !scans[0].given_up && scans[0].signals == 2) << "first scan";
  // The first failed scan puts the process on the tried list, with 2 signals in all. The second
  // failure moves it from there to the unkillable list, with 4. In the third scan it is labelled
  // as allowed, so the count stays at 4.
  EXPECT_TRUE(!scans[1].tried && scans[1].given_up && scans[1].signals == 4) << "second scan";
  EXPECT_TRUE(!scans[2].tried && scans[2].given_up && scans[2].signals == 4) << "third scan: allowed";
  EXPECT_EQ(count_events(capture, "process is unkillable, adding to allow list"), 1u);
  EXPECT_TRUE(alive(pid));
}

// A scan whose cancellation comes while it labels signals nothing; the next scan goes on.
TEST_F(ProcessMonitorTest, ACancelledScanSignalsNothing) {
  auto& child = spawn({"sleep", "1000"}, "sleep");
  register_application(child.id());
  std::stop_source cancel;
  const SignatureVerifier cancelling = [&](const fs::path&, std::stop_token) -> SignatureCheck {
    // The verifier itself asks for the stop, so the cancellation reliably falls into the
    // labelling, without any dependence on timing.
    cancel.request_stop();
    return std::unexpected(ProcessValidationError::NotSigned);
  };
  ProcessMonitor monitor({.verify = cancelling});
  monitor.start();
  ScopedCapture capture;
  monitor.poll(cancel.get_token());
  EXPECT_TRUE(alive(child.id()));
  EXPECT_EQ(count_events(capture, "killing regular process"), 0u);
  // This call has no token, so the stop requested earlier does not affect it.
  monitor.poll();
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

// A `launchctl` that hangs is killed at the commands' time limit, and the stop goes on.
TEST_F(ProcessMonitorTest, AHangingLaunchctlIsKilledAtTheTimeLimit) {
  const auto hanging = dir_ / "hanging";
  fs::create_directories(hanging);
  const auto pid_file = dir_ / "launchctl.pid";
  // The exec keeps the shell's pid, so the file names the very process that hangs. The stream must
  // be closed before the script is run, as Linux refuses to execute a file that is open for
  // writing.
  std::ofstream(hanging / "launchctl") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 1000\n";
  fs::permissions(hanging / "launchctl", fs::perms::owner_all);
  // The tool directory and the time limit are global. A destructor restores them even when an
  // ASSERT leaves the test early; otherwise later tests would run the hanging tool.
  struct Settings {
    ~Settings() {
      tool_runner::set_tool_directory(macos_standin::tool_directory());
      tool_runner::set_default_time_limit(tool_runner::kDefaultTimeLimit);
    }
  } restore;
  tool_runner::set_tool_directory(hanging);
  tool_runner::set_default_time_limit(std::chrono::milliseconds(300));
  // Gives 0 while the file is missing or empty. Callers must test for that, because kill() with
  // pid 0 signals the caller's whole process group.
  const auto launchctl_pid = [&] {
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid;
  };

  auto& child = spawn_stubborn();
  register_application(child.id(), ActivationPolicy::Accessory, "com.example.menu");
  ScopedCapture capture;
  ProcessMonitorState state;
  state.system.refresh();
  // Runs on another thread, so that a stop that never returns can be noticed after the wait limit.
  auto stopping = std::async(std::launch::async, [&] { return try_kill_app(state, child.id(), false); });
  if (stopping.wait_for(kWaitLimit) != std::future_status::ready) {
    // Killing the hung tool by hand releases the waiting stop; without that, get() below would
    // block until the sleep ends.
    if (const pid_t pid = launchctl_pid()) ::kill(pid, SIGKILL);
    ADD_FAILURE() << "the stop still waits for launchctl";
  }
  EXPECT_FALSE(stopping.get());
  const auto events = capture.events();
  const auto failed = std::ranges::find(events, "failed to run `launchctl`", &tracing::testing::CapturedEvent::message);
  ASSERT_NE(failed, events.end());
  // The limit of 300 milliseconds set above appears in the message as 0.3 s.
  EXPECT_EQ(failed->field("err"), "Command launchctl did not finish within 0.3 s and was killed");
  EXPECT_EQ(failed->field("bundle"), "com.example.menu");
  if (const pid_t pid = launchctl_pid()) {
    // Signal 0 only asks whether the pid exists. A zombie would still be found, so the error shows
    // that launchctl was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1) << "launchctl is still there";
  }
  const auto status = exit_of(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace vk::lockdown_macos
