/*
 * Builds a command line, starts it as a child process and turns each way it can fail into a
 * CommandError. The && setters consume the builder; build() then makes the runtime::Command that
 * spawn(), run_and_wait() and run() start once refuse_nul() has let it through. execute() adds the
 * check of the exit status to run(), and execute_and_get_default_value() adds the parsing. The
 * tool folder and the default time limit are process-wide settings under one mutex: the limit is
 * read when a builder is constructed, the folder when build() needs it.
 */
#include "tool-runner/command_builder.h"

#include <fmt/format.h>
#include <string.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>

#include "macos-standin/tools.h"
#include "runtime/time.h"
#include "tool-runner/output_parser.h"
#include "tool-runner/parse_error.h"

namespace vk::tool_runner {
namespace {

// The mutex guards both other fields. An empty tool_directory means the folder given by
// macos_standin applies.
struct Settings {
  std::mutex mutex;
  std::optional<std::filesystem::path> tool_directory;
  std::chrono::steady_clock::duration time_limit = kDefaultTimeLimit;
};

Settings& settings() {
  // Constructed on first use, which the language makes safe between threads.
  static Settings instance;
  return instance;
}

std::chrono::steady_clock::duration default_time_limit() {
  std::lock_guard lock(settings().mutex);
  return settings().time_limit;
}

}  // namespace

std::string CommandError::message() const {
  if (const auto* message = std::get_if<Message>(&value_)) return message->text;
  if (const auto* system = std::get_if<System>(&value_)) return system->text;
  // The third alternative is the only one left here, so the get cannot pick a wrong type.
  return std::get<ParseError>(value_).message();
}

std::filesystem::path tool_directory() {
  std::lock_guard lock(settings().mutex);
  // Returns a copy, so the caller's path stays valid when another thread sets a new folder after
  // the lock is released.
  return settings().tool_directory.value_or(macos_standin::tool_directory());
}

void set_tool_directory(std::filesystem::path directory) {
  std::lock_guard lock(settings().mutex);
  settings().tool_directory = std::move(directory);
}

void set_default_time_limit(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(settings().mutex);
  // Only builders constructed later see the new limit; existing ones hold their own copy.
  settings().time_limit = limit;
}

std::string exit_status_text(const runtime::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  const int signal = status.signal.value_or(0);
  // sigabbrev_np gives the name without "SIG" ("KILL" for 9) and null for a number it does not
  // know, in which case the number stands alone.
  const char* name = ::sigabbrev_np(signal);
  auto text = name ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

CommandBuilder::CommandBuilder(std::string program) : program_(std::move(program)), time_limit_(default_time_limit()) {}

CommandBuilder CommandBuilder::arg(std::string argument) && {
  arguments_.push_back(std::move(argument));
  return std::move(*this);
}

CommandBuilder CommandBuilder::args(std::initializer_list<std::string_view> arguments) && {
  // Each view is copied into a string, so the arguments need not outlive this call.
  for (auto argument : arguments) arguments_.emplace_back(argument);
  return std::move(*this);
}

CommandBuilder CommandBuilder::time_limit(std::chrono::steady_clock::duration limit) && {
  time_limit_ = limit;
  return std::move(*this);
}

runtime::Command CommandBuilder::build() const& {
  // A bare name is looked up in the tool folder only; a path is taken as it is.
  const auto program = program_.find('/') == std::string::npos ? (tool_directory() / program_).string() : program_;
  runtime::Command command{{program}};
  command.argv.insert(command.argv.end(), arguments_.begin(), arguments_.end());
  return command;
}

// The operating system takes arguments as NUL-terminated strings, so "a\0b" would reach the
// program as "a". Each method that starts a child calls this before build().
std::optional<CommandError> CommandBuilder::refuse_nul() const {
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (has_nul(program_) || std::any_of(arguments_.begin(), arguments_.end(), has_nul)) {
    return CommandError::System{"nul byte found in provided data"};
  }
  return std::nullopt;
}

// The time limit is not applied here: the caller holds the running child and decides how long to
// wait.
std::expected<runtime::Child, CommandError> CommandBuilder::spawn(const asio::any_io_executor& executor) && {
  if (auto refused = refuse_nul()) return std::unexpected(std::move(*refused));
  auto command = build();
  command.inherit_stdio = true;
  auto child = runtime::Child::spawn(executor, command);
  if (!child) return std::unexpected(CommandError::System{child.error().detail()});
  return std::move(*child);
}

CommandError CommandBuilder::killed_at_time_limit() const {
  // Counting in double keeps fractions of a second: a limit of 1500 ms reads "1.5 s".
  const auto seconds = std::chrono::duration<double>(time_limit_).count();
  return CommandError::Message{fmt::format("Command {} did not finish within {} s and was killed", program_, seconds)};
}

std::expected<runtime::ExitStatus, CommandError> CommandBuilder::run_and_wait() && {
  if (auto refused = refuse_nul()) return std::unexpected(std::move(*refused));
  auto command = build();
  command.inherit_stdio = true;
  auto ran = runtime::run(command, time_limit_);
  // The time limit is told apart first, so that it gets its own message and not the system's error
  // text.
  if (!ran && ran.error() == runtime::Error::Kind::TimedOut) return std::unexpected(killed_at_time_limit());
  if (!ran) return std::unexpected(CommandError::System{ran.error().detail()});
  return ran->status;
}

// The coroutine refers to this builder while it is suspended, so the builder must live until the
// awaitable has finished, even though the call is on an rvalue.
asio::awaitable<std::expected<runtime::Output, CommandError>> CommandBuilder::run() && {
  if (auto refused = refuse_nul()) co_return std::unexpected(std::move(*refused));
  const auto command = build();
  auto child = runtime::Child::spawn(co_await asio::this_coro::executor, command);
  if (!child) co_return std::unexpected(CommandError::System{child.error().detail()});
  // Two layers come back: the outer one is empty when the time ran out, the inner one holds the
  // output or the error of waiting.
  auto output = co_await runtime::timeout(time_limit_, child->wait_with_output());
  if (!output) {
    // Past the time limit: the child is killed and reaped in the background.
    (void)child->kill();
    co_return std::unexpected(killed_at_time_limit());
  }
  if (!*output) co_return std::unexpected(CommandError::System{output->error().detail()});
  co_return std::move(**output);
}

asio::awaitable<std::expected<runtime::Output, CommandError>> CommandBuilder::execute() && {
  auto output = co_await std::move(*this).run();
  // On failure the standard output is dropped. The error output goes through a lossy decoding, so
  // that bytes that are not UTF-8 cannot spoil the message.
  if (output && !output->status.success()) {
    co_return std::unexpected(CommandError::Message{fmt::format(
        "Command failed with status {}:\n{}", exit_status_text(output->status), json::lossy_utf8(output->err))});
  }
  co_return output;
}

asio::awaitable<std::expected<std::uint8_t, CommandError>> CommandBuilder::execute_and_get_default_value(
    std::string pattern) && {
  auto output = co_await std::move(*this).execute();
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto values = OutputParser::parse(pattern, *output);
  // A ParseError is itself an alternative of CommandError, so its message reaches the caller
  // unchanged.
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto value = OutputParser::get_default_value(*values);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return *value;
}

}  // namespace vk::tool_runner
