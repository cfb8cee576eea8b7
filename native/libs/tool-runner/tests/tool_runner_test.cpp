// The tool runner against real programs (exit codes, signals, output on both streams, time
// limits) and the output parser's table of cases.
#include "tool-runner/command_builder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/runtime.h"
#include "tool-runner/output_parser.h"

namespace vk::tool_runner {
namespace {

// Runs sh from the system folder: these cases are about the executor, not the tools.
std::expected<runtime::Output, CommandError> sh(runtime::Runtime& runtime, std::string script,
                                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The lambda captures nothing and takes its values as parameters, which move into the
  // coroutine's frame and so do not depend on the lambda object.
  return runtime.block_on(
      [](std::string script,
         std::chrono::milliseconds limit) -> asio::awaitable<std::expected<runtime::Output, CommandError>> {
        // The builder needs a name here: the coroutine of execute() refers to it until it ends.
        // "/bin/sh" contains a slash, so it is not looked up in the tool folder.
        auto command = CommandBuilder("/bin/sh").arg("-c").arg(std::move(script)).time_limit(limit);
        co_return co_await std::move(command).execute();
      }(std::move(script), limit));
}

struct ExecuteCase {
  const char* name;
  const char* script;
  // A failure carries only this message, so `out` and `err` are compared for successes alone.
  std::optional<std::string> error;  // the message of the failure, nothing for success
  std::string out;
  std::string err;
};

TEST(CommandBuilder, ExitSignalAndOutputCases) {
  runtime::Runtime runtime(2);
  // "kill -KILL $$" makes the shell end itself by a signal, so there is no exit code to report.
  // The octal \377 is the byte 0xFF, which is never valid UTF-8: in the failure message it becomes
  // EF BF BD (U+FFFD), while on the standard output of a success it comes back as it was.
  const std::vector<ExecuteCase> cases = {
      {"error output with status 0 is a success, untouched",
       "printf ' out\\n'; printf ' warn\\n' >&2",
       {},
       " out\n",
       " warn\n"},
      {"exit 1 without error output", "exit 1", "Command failed with status exit status: 1:\n", "", ""},
      {"exit 3 with error output, output dropped", "echo kept; echo 'no such key' >&2; exit 3",
       "Command failed with status exit status: 3:\nno such key\n", "", ""},
      {"killed by SIGKILL", "kill -KILL $$", "Command failed with status signal: 9 (SIGKILL):\n", "", ""},
      {"invalid UTF-8 on the error output", "printf 'a\\377b' >&2; exit 2",
       "Command failed with status exit status: 2:\na\xEF\xBF\xBD"
       "b",
       "", ""},
      {"invalid UTF-8 on the output is no failure", "printf '\\377'", {}, "\xFF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = sh(runtime, c.script);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->out, c.out);
      EXPECT_EQ(result->err, c.err);
    }
  }
}

TEST(CommandBuilder, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text({0, {}}), "exit status: 0");
  // The fields are code, signal and core_dumped; an empty code makes the text fall through to the
  // signal.
  EXPECT_EQ(exit_status_text({{}, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({{}, 11, true}), "signal: 11 (SIGSEGV) (core dumped)");
}

// The run fails at the limit and the child is gone. Should it still run, the test ends it itself,
// so that nothing is left behind.
TEST(CommandBuilder, AChildPastItsTimeLimitIsKilled) {
  runtime::Runtime runtime(2);
  // This process's id in the file name keeps test processes running at the same time apart.
  const auto pid_file = std::filesystem::temp_directory_path() / ("vk-limit-" + std::to_string(::getpid()));
  // exec puts sleep in the shell's own process, so the pid in the file is that of the child to be
  // killed. Without it, sleep could run as a process of its own that the kill does not reach.
  const auto result = sh(runtime, "echo $$ > '" + pid_file.string() + "'; exec sleep 1000", std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Command /bin/sh did not finish within 1 s and was killed");
  // Stays 0 when the file is missing or still empty, which the check below relies on.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  std::filesystem::remove(pid_file);
  if (pid == 0) return;  // killed before it could tell its pid
  // Reaped in the background: the pid soon names no process, not even a zombie.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Signal 0 sends nothing and only asks whether the pid exists. It succeeds for a zombie too, so
  // the loop ends early only once the child has been reaped.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked again because the loop also ends at the deadline, and only then is the child still
  // there.
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "the child " << pid << " still ran after its time limit";
  }
}

TEST(CommandBuilder, ProgramsComeFromTheToolFolderOnly) {
  runtime::Runtime runtime(1);
  // A changed search path cannot substitute a program: bare names resolve in the tool folder.
  const auto command = CommandBuilder("open").arg("x-apple.systempreferences:").build();
  // build() starts nothing, so the test can compare the full argument list without opening
  // anything.
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{(tool_directory() / "open").string(), "x-apple.systempreferences:"}));
  // A program that is not there fails at the start, so execute() passes on the System error from
  // run() and never comes to its check of the exit status.
  const auto missing = runtime.block_on([]() -> asio::awaitable<std::expected<runtime::Output, CommandError>> {
    auto command = CommandBuilder("no-such-tool");
    co_return co_await std::move(command).execute();
  }());
  ASSERT_FALSE(missing);
  // Comparing whole errors also checks the kind: the same text in a Message would not be equal.
  EXPECT_EQ(missing.error(), CommandError(CommandError::System{"No such file or directory"}));
}

TEST(CommandBuilder, ANulByteIsRefusedBeforeStarting) {
  runtime::Runtime runtime(1);
  // One builder has the NUL in an argument, the other in the program name. The explicit lengths
  // are needed because a string made from the bare literal would stop at the NUL. `auto` takes a
  // copy of each element, as those of an initializer list are const and could not be moved from.
  for (auto builder :
       {CommandBuilder("/bin/true").arg(std::string("a\0b", 3)), CommandBuilder(std::string("tr\0ue", 5))}) {
    // The coroutine gets its own copy of the builder, so the original is still whole for spawn()
    // below.
    const auto result = runtime.block_on(
        [](CommandBuilder builder) -> asio::awaitable<std::expected<runtime::Output, CommandError>> {
          co_return co_await std::move(builder).execute();
        }(builder));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "nul byte found in provided data");
    auto spawned = std::move(builder).spawn(runtime.executor());
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(), "nul byte found in provided data");
  }
}

struct ParseCase {
  const char* name;
  std::string pattern;
  std::string out;
  // Either the full map expected or the exact error, so surplus entries fail a case too.
  std::expected<Values, ParseError> values;
};

TEST(OutputParser, ParseCases) {
  const std::string number = R"((?P<value>\d+))";
  // In the case of empty matches, x* matches nothing at 0, 1 and 2 of "ab"; each match stores the
  // empty string, and the step of one character after each ends the walk. In the case without a
  // value, "a" matches with its optional part unused and is skipped, while "b=2" is stored.
  const std::vector<ParseCase> cases = {
      {"one number", number, "1\n", Values{{"_default_", "1"}}},
      {"the last match stands", number, "12 34", Values{{"_default_", "34"}}},
      {"no digits", number, "none", Values{}},
      {"white space around is trimmed, inside it is kept", R"((?P<value>.+))", " \u00a0\n a b \u3000\n",
       Values{{"_default_", "a b"}}},
      {"one entry per key, later replaces earlier", R"((?P<key>\w+)=(?P<value>\w*))", "a=1 b=2 a=3",
       Values{{"a", "3"}, {"b", "2"}}},
      {"a match without value stores nothing", R"((?P<key>\w+)(=(?P<value>\d+))?)", "a b=2", Values{{"b", "2"}}},
      {"empty matches end", R"((?P<value>x*))", "ab", Values{{"_default_", ""}}},
      {"invalid UTF-8", number, "1\xFF", std::unexpected(ParseError::InvalidUtf8{{1, 1}})},
      {"an invalid pattern fails before the output is looked at", "(?P<value>", "\xFF",
       std::unexpected(ParseError::InvalidRegex{{"missing ): (?P<value>"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error output is invalid UTF-8 in each case, which shows that parse() reads only the
    // standard output.
    EXPECT_EQ(OutputParser::parse(c.pattern, {{}, c.out, "ignored \xFF"}), c.values);
  }
}

TEST(OutputParser, DefaultValueCases) {
  // 255 and 256 mark the edge of the 8-bit range. A lone "+" leaves no digits and fails, and " 1"
  // fails because the conversion does no trimming of its own; parse() has done that for the text
  // as a whole.
  const std::vector<std::pair<std::string, std::expected<std::uint8_t, ParseError>>> cases = {
      {"1", 1},
      {"+7", 7},
      {"007", 7},
      {"255", 255},
      {"256", std::unexpected(ParseError::TypeMismatch{"256"})},
      {"-1", std::unexpected(ParseError::TypeMismatch{"-1"})},
      {"+", std::unexpected(ParseError::TypeMismatch{"+"})},
      {"", std::unexpected(ParseError::TypeMismatch{""})},
      {" 1", std::unexpected(ParseError::TypeMismatch{" 1"})},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(OutputParser::get_default_value({{"_default_", text}}), expected);
  }
  // With no entry at all the error names the missing key, unlike an empty entry, which is a
  // TypeMismatch.
  EXPECT_EQ(OutputParser::get_default_value({}), std::unexpected(ParseError::KeyNotFound{"_default_"}));
  EXPECT_EQ(ParseError(ParseError::KeyNotFound{"_default_"}).message(),
            "The requested key '_default_' was not found in the output");
}

}  // namespace
}  // namespace vk::tool_runner
