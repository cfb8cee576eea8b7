// The program's end as main has it, in a process of its own (end_helper): SIGTERM ends the loop
// while a page's call is still in flight and the recovery log still has writes queued (the
// signal's roll-back). The application ends where main waits for it, so the recovery log is
// brought up to date (nothing left in force); the event log is written out after that, last,
// and holds what was logged up to the very end although its disk stalled until then, the counts
// of refused page calls and of failed backend queries that the application's end logs among it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "age_reader.h"
#include "event_log_pipe.h"
#include "offline_diagnostics.h"
#include "program_home.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "test-files/test_files.h"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kIdentifier = "com.vornekal.desktop";

bool eventually(const std::function<bool()>& done) { return testing::eventually(done, test_files::wait_limit(120s)); }
using testing::alive;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

// The recovery log's plaintext and its document's size, once the document reads whole (it is
// rewritten in place); nothing while it is empty or being written.
struct RecoveryLog {
  std::string plaintext;
  std::uintmax_t size = 0;
};
std::optional<RecoveryLog> read_recovery_log(const fs::path& file) {
  const auto document = test_files::read_file(file);
  if (document.empty()) return std::nullopt;
  const auto text = age::testing::decrypt(document, test_files::read_file(file.string() + ".passphrase"));
  if (!text) return std::nullopt;
  return RecoveryLog{*text, document.size()};
}

TEST(End, ACallInFlightAtTheSignalLeavesTheRecoveryLogUpToDateAndTheEventLogWrittenLast) {
  const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(test_files::wait_limit(120s));
  const auto home = fs::temp_directory_path() / ("vk-end-" + std::to_string(::getpid()));
  auto environment = testing::private_home_environment(home);
  environment["APP_ENV"] = "prod";
  // The recovery log's writer says at debug level which record it applies.
  environment["LOG_LEVEL_FILTER"] = "debug";
  for (const char* variable : testing::kBackendVariables) environment[variable] = testing::kRefusingBackend;
  const auto recovery_log = home / "data" / kIdentifier / "qz_recovery_log";
  const auto ready = home / "page-ready";
  // The disk stalls from the start: what the program logs waits in its writer once the pipe is full.
  testing::StallingEventLog event_log(home / "state" / kIdentifier / "logs" / "event-log", 2 * deadline);
  ASSERT_TRUE(event_log.ready());
  event_log.stall();
  event_log.start_reading();

  runtime::Runtime runtime(1);
  auto program = runtime::Child::spawn(
      runtime.executor(), {.argv = {VK_END_HELPER, ready.string()}, .environment = environment, .inherit_stdio = true});
  ASSERT_TRUE(program) << program.error().to_string();
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    (void)program->kill(SIGKILL);
    (void)runtime.block_on(program->wait());
    fs::remove_all(home);
  }};

  ASSERT_TRUE(eventually([&] { return fs::exists(ready) || !alive(program->id()); }));
  ASSERT_TRUE(fs::exists(ready)) << "the helper's page call was not in flight (see its standard error)";
  // The encryption adds as many bytes to every list: the document of an empty list is known.
  std::uintmax_t empty_list_size = 0;
  ASSERT_TRUE(eventually([&] {
    const auto log = read_recovery_log(recovery_log);
    if (log) empty_list_size = log->size - log->plaintext.size() + 2;
    return log.has_value();
  })) << "nothing reached the recovery log";
  ASSERT_TRUE(program->kill(SIGTERM));
  // The roll-back's records are written before the event log is written out; the disk comes
  // back only then, well within the writer's bounded wait (1 s).
  EXPECT_TRUE(eventually([&] { return size_of(recovery_log) == empty_list_size; }))
      << "the recovery log still holds operations the signal rolled back";
  event_log.resume_in(300ms);
  const auto ended = runtime.block_on(runtime::timeout(deadline, program->wait()));
  ASSERT_TRUE(ended) << "the program did not end";
  ASSERT_TRUE(*ended) << ended->error().to_string();
  EXPECT_EQ((*ended)->code, 0) << "ended by signal " << (*ended)->signal.value_or(0);
  const auto log = read_recovery_log(recovery_log);
  EXPECT_EQ(log ? log->plaintext : "unreadable", "[]");

  // Logged before the loop ended, and by the recovery log's writer at the application's end.
  const auto messages = testing::logged_messages(event_log.text());
  EXPECT_THAT(messages, Contains(R"(message="ending on a signal" signal="SIGTERM")"));
  for (const std::string id : {"-1006", "-1007"})
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message="performing recovery log action")"),
                                         HasSubstr("OperationRolledBack(" + id + ")"))));
  // The backend queries that failed alike before the signal: the network manager's lines in full
  // once, and the other two counted as the application ends.
  for (const std::string what : {"client is none, reinitializing manager...",
                                 "Failed to create unauthenticated client channel: Failed to connect to channel"}) {
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message=")" + what), Not(HasSubstr("repeated="))))) << what;
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message=")" + what), HasSubstr(R"(repeated="2")")))) << what;
  }
  // The page calls refused within the minute before the signal: the first of each kind in full,
  // the other 99 counted in one line as the application ends.
  for (const std::string what : {"refused an application command from a page outside the application's main window",
                                 "refused a command from a frame inside a page"}) {
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message=")" + what + '"'), Not(HasSubstr("repeated="))))) << what;
    EXPECT_THAT(messages, Contains(AllOf(HasSubstr(R"(message=")" + what + '"'), HasSubstr(R"(repeated="99")"))))
        << what;
  }
}

}  // namespace
}  // namespace vk::app
