#pragma once

// Keeps the machine awake with a `caffeinate` child ("-d", "-i", "-m", "-s") for as long as the
// child runs. Releasing a SleepBlocker does not end the child; end() does.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "runtime/process.h"
#include "tool-runner/command_builder.h"

namespace vk::lockdown_macos {

class SleepBlocker {
 public:
  // Starts the child without waiting for it.
  static std::expected<SleepBlocker, tool_runner::CommandError> block(const asio::any_io_executor& executor);

  // Kills the child (SIGKILL) and waits until it has ended.
  asio::awaitable<std::expected<void, std::string>> end();

  pid_t pid() const { return child_.id(); }

 private:
  explicit SleepBlocker(runtime::Child child) : child_(std::move(child)) {}
  runtime::Child child_;
};

}  // namespace vk::lockdown_macos
