#pragma once

// The one way the lockdown measures and the connection diagnostics run the macOS command-line tools:
//
//   auto output = co_await CommandBuilder("defaults").args({"write", "-g", "Key", "0"}).execute();
//   if (!output) co_return fail(output.error().message());
//
// Programs are found in the tool folder only (an absolute path, never this process's search path,
// so a changed PATH cannot put another program in their place), each argument is passed as it is
// (no shell), and every execution has a time limit, after which the child is killed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/process.h"
#include "tool-runner/parse_error.h"

namespace vk::tool_runner {

// The command executor's general error: a message of its own, the operating system's error text
// (a program that cannot be started or awaited), or a parse failure of the output.
class CommandError {
 public:
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct System {
    std::string text;
    friend bool operator==(const System&, const System&) = default;
  };
  using Variant = std::variant<Message, System, ParseError>;

  template <typename T>
  requires std::constructible_from<Variant, T> CommandError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: each variant converts

  const Variant& value() const { return value_; }
  // The message, or the wrapped error's own text.
  std::string message() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  Variant value_;
};

// The folder programs are run from: the build setting VK_MACOS_TOOL_DIR unless set otherwise.
std::filesystem::path tool_directory();
void set_tool_directory(std::filesystem::path directory);

// How long an execution may take before it is killed: 30 s unless set otherwise.
inline constexpr std::chrono::seconds kDefaultTimeLimit{30};
void set_default_time_limit(std::chrono::steady_clock::duration limit);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const runtime::ExitStatus& status);

class CommandBuilder {
 public:
  explicit CommandBuilder(std::string program);

  CommandBuilder arg(std::string argument) &&;
  CommandBuilder args(std::initializer_list<std::string_view> arguments) &&;
  // Replaces the default time limit of execute() for this command.
  CommandBuilder time_limit(std::chrono::steady_clock::duration limit) &&;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // The command ready to start: the program in the tool folder, the arguments in order, this
  // process's environment and working directory, and its standard streams.
  runtime::Command build() const&;

  // Starts the program and hands the running child back; it shares this process's standard
  // streams and is not killed when its handle goes.
  std::expected<runtime::Child, CommandError> spawn(const asio::any_io_executor& executor) &&;

  // Runs the program to its end on the calling thread, for code outside the runtime, sharing this
  // process's standard streams; returns its exit status, whatever that is. A run past the time
  // limit is killed and fails.
  std::expected<runtime::ExitStatus, CommandError> run_and_wait() &&;

  // Runs the program to its end and returns what it printed and its exit status, whatever that
  // is; a run past the time limit is killed and fails.
  asio::awaitable<std::expected<runtime::Output, CommandError>> run() &&;

  // Runs the program to its end and returns what it printed. A status other than a zero exit
  // fails with "Command failed with status {}:\n{}" and the error output; a run past the time
  // limit is killed and fails.
  asio::awaitable<std::expected<runtime::Output, CommandError>> execute() &&;

  // execute(), then the number the output holds under "_default_" of `pattern`.
  asio::awaitable<std::expected<std::uint8_t, CommandError>> execute_and_get_default_value(std::string pattern) &&;

 private:
  std::optional<CommandError> refuse_nul() const;
  CommandError killed_at_time_limit() const;

  std::string program_;
  std::vector<std::string> arguments_;
  std::chrono::steady_clock::duration time_limit_;
};

}  // namespace vk::tool_runner
