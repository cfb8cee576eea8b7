// The program as its main runs it, under a virtual X server, ended by a signal as a service
// manager or Ctrl-C ends it, at a moment of a start or a stop of its lockdown, which its main page
// asks for as the frontend does (lockdown_helper), as only the application itself reaches its
// lockdown; in one case while local programs flood the executor's socket with connections. It ends
// as its own exit does and leaves nothing in force: no measure whose effect the stand-in shows
// (the sleep blocker's `caffeinate`, the keys that `defaults` holds for the text replacement, the
// power button and the assistant), and a recovery log with no roll-back left in it. The event log
// holds what was logged up to the end even when its disk stalls, the web engine's processes are
// gone, and the status is the exit command's 0. A launch of the built program is handed over to
// it just before the signal.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "age_reader.h"
#include "lockdown-ipc/client_manager.h"
#include "lockdown-ipc/endpoint.h"
#include "macos-standin/system.h"
#include "macos-standin/tools.h"
#include "event_log_pipe.h"
#include "offline_diagnostics.h"
#include "outside_floods.h"
#include "program_home.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test-files/proc_files.h"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// Generous: a loaded machine starts the program and its web engine side by side with others.
constexpr auto kDeadline = 120s;

constexpr std::string_view kIdentifier = "com.vornekal.desktop";
// What the measures of the default lockdown leave that the stand-in shows, by measure.
constexpr std::string_view kTextReplacementKey = "WebAutomaticTextReplacementEnabled";  // 1006, global domain
constexpr std::string_view kPowerButtonKey = "DisableScreenLockImmediate";              // 1008, login window
constexpr std::string_view kAssistantDomain = "com.apple.assistant.support";            // 1010
constexpr std::string_view kAssistantKey = "Assistant Enabled";
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& done) { return testing::eventually(done, kDeadline); }
using testing::alive;

// The processes whose parent is `parent`, with their names; one that ends meanwhile is left out.
std::map<pid_t, std::string> children_of(pid_t parent) {
  std::map<pid_t, std::string> children;
  for (const auto& entry : test_files::list_proc_folder("/proc").value_or(std::vector<fs::path>{})) {
    const std::string stat = test_files::read_proc_file(entry / "stat").value_or("");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    std::istringstream rest(stat.substr(name_end + 2));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    const auto name_start = stat.find('(');
    children.emplace(std::stoi(stat.substr(0, name_start)), stat.substr(name_start + 1, name_end - name_start - 1));
  }
  return children;
}

// Whether the endpoint's socket is bound with its final mode.
bool serving(const std::string& endpoint) {
  struct stat info {};
  return ::lstat(lockdown_ipc::socket_path(endpoint).c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

std::string signal_name(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

// The stand-in tools of `state` still running under `name`.
std::vector<pid_t> standin_processes(const fs::path& state, std::string_view name) {
  const std::string variable = std::string(macos_standin::kStateVariable) + "=" + state.string();
  std::vector<pid_t> found;
  for (const auto& entry : test_files::list_proc_folder("/proc").value_or(std::vector<fs::path>{})) {
    const std::string stat = test_files::read_proc_file(entry / "stat").value_or("");
    const auto name_start = stat.find('(');
    const auto name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos ||
        stat.substr(name_start + 1, name_end - name_start - 1) != name)
      continue;
    const pid_t pid = std::stoi(stat.substr(0, name_start));
    std::istringstream variables(read_file(entry / "environ"));
    for (std::string line; std::getline(variables, line, '\0');)
      if (line == variable && alive(pid)) found.push_back(pid);
  }
  return found;
}

// What `defaults read` answers (empty when it fails, as for a key that is not set).
std::string defaults_read(std::string_view domain, std::string_view key) {
  const auto read = runtime::run({.argv = {(macos_standin::tool_directory() / "defaults").string(), "read",
                                           std::string(domain), std::string(key)}});
  return read && read->status.success() ? read->out : std::string();
}

// The recovery log's plaintext: empty for an empty file.
std::string recovery_log_text(const fs::path& file) {
  const auto document = read_file(file);
  if (document.empty()) return "";
  const auto text = age::testing::decrypt(document, read_file(file.string() + ".passphrase"));
  return text ? *text : "unreadable: " + text.error();
}

// When the signal comes.
enum class Moment {
  start_asked,   // the page has just asked for the start
  start_midway,  // the sleep blocker, the eighth of the eleven measures, is in force
  in_force,      // the whole lockdown is in force
  stop_asked,    // the page has just asked for the stop
  stop_midway,   // the text-replacement blocker has been lifted, the sleep blocker maybe not yet
};

struct SignalCase {
  std::string_view name;
  int signal;
  Moment moment;
  bool flood = false;  // local programs flood the executor's socket with connections at the signal
  friend void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }
};

class Signal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signal, EndsTheProgramAsItsOwnExitDoesAndLeavesNothingInForce) {
  const auto& c = GetParam();
  // Short: the sockets' paths below it must fit a Unix socket's address.
  const auto home = fs::temp_directory_path() /
                    fmt::format("vk-signal-{}-{}", std::hash<std::string_view>{}(c.name) % 100'000, ::getpid());
  auto environment = testing::private_home_environment(home);
  macos_standin::ToolDriver tools(home / "standin");  // ends the tools still running on its folder
  environment[macos_standin::kStateVariable] = tools.state().string();
  environment["APP_ENV"] = "prod";
  for (const char* variable : testing::kBackendVariables) environment[variable] = testing::kRefusingBackend;
  const fs::path sockets = lockdown_ipc::socket_directory();
  lockdown_ipc::set_socket_directory(home / "runtime" / "vornekal");
  testing::StallingEventLog event_log(home / "state" / std::string(kIdentifier) / "logs" / "event-log", kDeadline);
  ASSERT_TRUE(event_log.ready());
  const fs::path defaults = macos_standin::defaults_directory(tools.state());
  const fs::path recovery_log = home / "data" / std::string(kIdentifier) / "qz_recovery_log";
  // The assistant is on before the lockdown: its roll-back turns it on again.
  const auto written = runtime::run(
      {.argv = {(macos_standin::tool_directory() / "defaults").string(), "write", std::string(kAssistantDomain),
                std::string(kAssistantKey), "-bool", "true"}});
  ASSERT_TRUE(written && written->status.success());

  const fs::path page = home / "page";
  fs::create_directories(page);
  runtime::Runtime runtime(1);
  auto program = runtime::Child::spawn(
      runtime.executor(),
      {.argv = {VK_LOCKDOWN_HELPER, page.string()}, .environment = environment, .inherit_stdio = true});
  ASSERT_TRUE(program) << program.error().to_string();
  // Whatever the outcome, nothing of the run outlives the test.
  std::map<pid_t, std::string> children;
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    (void)program->kill(SIGKILL);
    (void)runtime.block_on(program->wait());
    for (const auto& [pid, name] : children)
      if (auto handle = runtime::ProcessHandle::open(pid)) (void)handle->signal(SIGKILL);
    lockdown_ipc::set_socket_directory(sockets);
    fs::remove_all(home);
  }};
  const auto helper_reached = [&](const char* file) {
    return eventually([&] { return fs::exists(page / file) || !alive(program->id()); }) && fs::exists(page / file);
  };
  const auto sleep_blocked = [&] { return !standin_processes(tools.state(), "caffeinate").empty(); };
  const auto text_replacement_blocked = [&] {
    return read_file(defaults / "NSGlobalDomain").find(kTextReplacementKey) != std::string::npos;
  };
  const auto in_force = [&] {
    return sleep_blocked() && text_replacement_blocked() && defaults_read(kAssistantDomain, kAssistantKey) == "0\n";
  };

  // The setup step serves the lockdown notifications last, after the logger.
  ASSERT_TRUE(eventually([&] { return serving("lockdown_notify_ipc"); }))
      << "the program did not serve lockdown_notify_ipc within 120 s";
  event_log.start_reading();
  // The disk stalls: from here on the entries wait in the program's writer.
  event_log.stall();

  ASSERT_TRUE(std::ofstream(page / "start").good());
  ASSERT_TRUE(helper_reached("start-asked")) << "the page did not ask for the start (see the helper's standard error)";
  switch (c.moment) {
    case Moment::start_asked: break;
    case Moment::start_midway:
      ASSERT_TRUE(eventually(sleep_blocked)) << "the sleep blocker was not in force within 120 s";
      break;
    case Moment::in_force:
    case Moment::stop_asked:
    case Moment::stop_midway: ASSERT_TRUE(eventually(in_force)) << "the lockdown was not in force within 120 s"; break;
  }
  if (c.moment == Moment::stop_asked || c.moment == Moment::stop_midway) {
    ASSERT_TRUE(std::ofstream(page / "stop").good());
    ASSERT_TRUE(helper_reached("stop-asked")) << "the page did not ask for the stop (see the helper's standard error)";
    if (c.moment == Moment::stop_midway) {
      ASSERT_TRUE(eventually([&] { return !text_replacement_blocked(); })) << "the stop did not begin within 120 s";
    }
  }
  children = children_of(program->id());

  // A launch handed over just before the signal: the running program logs it on its event loop
  // (an address, as the log holds only the length of an argument that is none).
  const std::string marker = "https://handed-over.invalid/before-" + signal_name(c.signal);
  const auto second = runtime::run({.argv = {VK_APP_BINARY, marker}, .environment = environment});
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->status.code, 0) << second->err;

  std::optional<testing::ConnectionFlood> flood;
  if (c.flood) {
    flood.emplace(lockdown_ipc::socket_path(std::string(lockdown_ipc::LOCKDOWN_LITE_ENDPOINT)), 4);
    ASSERT_TRUE(eventually([&] { return flood->connections() > 1000; })) << "the flood did not reach the socket";
  }
  ASSERT_TRUE(program->kill(c.signal));
  // The disk comes back later than the exit's own work takes, and well within the writer's
  // bounded wait (1 s) when it is released.
  event_log.resume_in(300ms);
  const auto ended = runtime.block_on(runtime::timeout(kDeadline, program->wait()));
  flood.reset();
  ASSERT_TRUE(ended) << "the program did not end within 120 s of " << signal_name(c.signal);
  ASSERT_TRUE(*ended) << ended->error().to_string();
  EXPECT_EQ((*ended)->code, 0) << "ended by signal " << (*ended)->signal.value_or(0);

  // Nothing is left in force.
  EXPECT_TRUE(eventually([&] { return !sleep_blocked(); })) << "the sleep blocker's caffeinate outlived the program";
  EXPECT_FALSE(text_replacement_blocked()) << "the text replacement stayed blocked";
  EXPECT_EQ(read_file(defaults / "com.apple.loginwindow").find(kPowerButtonKey), std::string::npos)
      << "the power button's screen lock stayed off";
  EXPECT_EQ(defaults_read(kAssistantDomain, kAssistantKey), "1\n") << "the assistant stayed off";
  EXPECT_THAT(recovery_log_text(recovery_log), AnyOf("", "[]")) << "roll-backs left in the recovery log";
  const auto outliving = [&] {
    std::vector<std::string> names;
    for (const auto& [pid, name] : children)
      if (alive(pid)) names.push_back(name);
    return names;
  };
  EXPECT_TRUE(eventually([&] { return outliving().empty(); }))
      << ::testing::PrintToString(outliving()) << " outlived the program by 120 s";

  // What was logged up to the end: the launch and the signal.
  const auto messages = testing::logged_messages(event_log.text());
  EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message="attempted to launch another instance of this app")"),
                                       HasSubstr(marker))));
  EXPECT_THAT(messages, Contains(R"(message="ending on a signal" signal=")" + signal_name(c.signal) + R"(")"));
}

INSTANTIATE_TEST_SUITE_P(
    Gui, Signal,
    ::testing::Values(
        SignalCase{"SIGTERM_as_the_start_is_asked_for", SIGTERM, Moment::start_asked},
        SignalCase{"SIGINT_midway_through_the_start", SIGINT, Moment::start_midway},
        SignalCase{"SIGTERM_midway_through_the_start", SIGTERM, Moment::start_midway},
        SignalCase{"SIGTERM_with_the_lockdown_in_force", SIGTERM, Moment::in_force},
        SignalCase{"SIGINT_with_the_lockdown_in_force", SIGINT, Moment::in_force},
        SignalCase{"SIGTERM_as_the_stop_is_asked_for", SIGTERM, Moment::stop_asked},
        SignalCase{"SIGINT_midway_through_the_stop", SIGINT, Moment::stop_midway},
        SignalCase{"SIGTERM_under_a_connection_flood_during_the_start", SIGTERM, Moment::start_midway, true},
        SignalCase{"SIGTERM_under_a_connection_flood_with_the_lockdown_in_force", SIGTERM, Moment::in_force, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vk::app
