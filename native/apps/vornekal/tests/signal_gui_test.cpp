// The program as its main runs it, under a virtual X server, ended by a signal as a service
// manager or Ctrl-C ends it, while a lockdown is in force: it ends as its own exit does. The
// lockdown is started from inside the program's own process (lockdown_helper), as only the
// application itself reaches its lockdown. It is released (two measures the stand-in shows: the
// sleep blocker's `caffeinate` and the text-replacement key that `defaults` holds), the event log
// holds what was logged up to the end even when its disk stalls, the web engine's processes are
// gone, and the status is the exit command's 0. A launch of the built program is handed over to
// it just before the signal.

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lockdown-ipc/endpoint.h"
#include "macos-standin/system.h"
#include "macos-standin/tools.h"
#include "event_log_pipe.h"
#include "offline_diagnostics.h"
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
using ::testing::Contains;
using ::testing::HasSubstr;

// Generous: a loaded machine starts the program and its web engine side by side with others.
constexpr auto kDeadline = 120s;

// Two measures of the default lockdown whose effect the stand-in shows.
constexpr std::int64_t kSleepBlocker = 1007;
constexpr std::int64_t kTextReplacementBlocker = 1006;
constexpr std::string_view kTextReplacementKey = "WebAutomaticTextReplacementEnabled";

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

class Signal : public ::testing::TestWithParam<int> {};

TEST_P(Signal, EndsTheProgramAsItsOwnExitDoesWithTheLockdownReleased) {
  const int signal = GetParam();
  const auto home = fs::temp_directory_path() / ("vornekal-" + signal_name(signal) + "-" + std::to_string(::getpid()));
  auto environment = testing::private_home_environment(home);
  macos_standin::ToolDriver tools(home / "standin");  // ends the tools still running on its folder
  environment[macos_standin::kStateVariable] = tools.state().string();
  environment["APP_ENV"] = "prod";
  for (const char* variable : testing::kBackendVariables) environment[variable] = testing::kRefusingBackend;
  const fs::path sockets = lockdown_ipc::socket_directory();
  lockdown_ipc::set_socket_directory(home / "runtime" / "vornekal");
  testing::StallingEventLog event_log(home / "state" / "com.vornekal.desktop" / "logs" / "event-log", kDeadline);
  ASSERT_TRUE(event_log.ready());
  const fs::path global_domain = macos_standin::defaults_directory(tools.state()) / "NSGlobalDomain";

  const fs::path start_lockdown = home / "start-lockdown";
  runtime::Runtime runtime(1);
  auto program = runtime::Child::spawn(
      runtime.executor(),
      {.argv = {VK_LOCKDOWN_HELPER, start_lockdown.string()}, .environment = environment, .inherit_stdio = true});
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

  // The setup step serves the lockdown notifications last, after the logger.
  ASSERT_TRUE(eventually([&] { return serving("lockdown_notify_ipc"); }))
      << "the program did not serve lockdown_notify_ipc within 120 s";
  event_log.start_reading();

  // The disk stalls: from here on the entries wait in the program's writer.
  event_log.stall();
  // The program starts its lockdown: each operation announced, then started.
  ASSERT_TRUE(std::ofstream(start_lockdown).good());
  pid_t caffeinate = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [pid, name] : children_of(program->id()))
      if (name == "caffeinate") caffeinate = pid;
    return caffeinate != 0 && read_file(global_domain).find(kTextReplacementKey) != std::string::npos;
  })) << "the lockdown was not in force within 120 s";
  children = children_of(program->id());
  ASSERT_GT(children.size(), 1u) << "the web engine's processes and caffeinate";

  // A launch handed over just before the signal: the running program logs it on its event loop
  // (an address, as the log holds only the length of an argument that is none).
  const std::string marker = "https://handed-over.invalid/before-" + signal_name(signal);
  const auto second = runtime::run({.argv = {VK_APP_BINARY, marker}, .environment = environment});
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->status.code, 0) << second->err;

  ASSERT_TRUE(program->kill(signal));
  // The disk comes back later than the exit's own work takes, and well within the writer's
  // bounded wait (1 s) when it is released.
  event_log.resume_in(300ms);
  const auto ended = runtime.block_on(runtime::timeout(kDeadline, program->wait()));
  ASSERT_TRUE(ended) << "the program did not end within 120 s of " << signal_name(signal);
  ASSERT_TRUE(*ended) << ended->error().to_string();
  EXPECT_EQ((*ended)->code, 0) << "ended by signal " << (*ended)->signal.value_or(0);

  EXPECT_FALSE(alive(caffeinate)) << "the sleep blocker's caffeinate outlived the program";
  EXPECT_EQ(read_file(global_domain).find(kTextReplacementKey), std::string::npos)
      << "the text replacement stayed blocked";
  const auto outliving = [&] {
    std::vector<std::string> names;
    for (const auto& [pid, name] : children)
      if (alive(pid)) names.push_back(name);
    return names;
  };
  EXPECT_TRUE(eventually([&] { return outliving().empty(); }))
      << ::testing::PrintToString(outliving()) << " outlived the program by 120 s";

  // What was logged up to the end: the launch, the signal and the roll-back of both measures.
  const auto messages = testing::logged_messages(event_log.text());
  EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message="attempted to launch another instance of this app")"),
                                       HasSubstr(marker))));
  EXPECT_THAT(messages, Contains(R"(message="ending on a signal" signal=")" + signal_name(signal) + R"(")"));
  for (const std::int64_t id : {kSleepBlocker, kTextReplacementBlocker})
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message="operation stopped")"),
                                         HasSubstr(R"(operation_id=")" + std::to_string(id) + R"(")"))));
}

INSTANTIATE_TEST_SUITE_P(Gui, Signal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return signal_name(info.param); });

}  // namespace
}  // namespace vk::app
