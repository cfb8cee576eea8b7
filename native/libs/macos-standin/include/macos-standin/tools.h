#pragma once

// The stand-ins for the macOS command-line tools (defaults, osascript, caffeinate, launchctl, open,
// scutil, systemextensionsctl, profiles): small programs of this project, all in one tool folder
// fixed when the project is built. Each one appends its argument vector to the calls file of a
// state folder and answers with what the state folder says; `defaults` keeps real values there,
// one file per domain, and `caffeinate` runs until it is killed. Nothing here changes this machine.
//
//   ToolDriver tools(temp_dir / "tools");       // points the tools at a folder of the test
//   tools.answer("osascript", {1, "", "no Finder\n"});
//   ... run code that runs osascript ...
//   EXPECT_EQ(tools.calls(), (std::vector<ToolCall>{{"osascript", {"-e", "..."}}}));

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::macos_standin {

// The folder that holds the tool programs (the build setting VK_MACOS_TOOL_DIR).
std::filesystem::path tool_directory();

// The environment variable that names the tools' state folder. Without it they use
// $XDG_STATE_HOME/vornekal-standin (or ~/.local/state/vornekal-standin).
inline constexpr const char* kStateVariable = "VK_STANDIN_STATE";
std::filesystem::path state_directory();

// One run of a tool as it was recorded.
struct ToolCall {
  std::string tool;
  std::vector<std::string> arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// What a tool prints and how it exits, in place of its own behaviour.
struct ToolAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

// A recorded call as one line (without the line break): tool and arguments separated by tabs,
// with backslash, tab and line break escaped.
std::string encode_call(const ToolCall& call);
ToolCall decode_call(std::string_view line);

// Where things live inside a state folder; shared by the tools and the driver.
std::filesystem::path calls_file(const std::filesystem::path& state);
std::filesystem::path answer_directory(const std::filesystem::path& state, std::string_view tool,
                                       std::string_view verb);
std::filesystem::path defaults_directory(const std::filesystem::path& state);

// Test driver of the tools. It points them at `state` through this process's environment, which
// the children inherit, so each test suite (a process of its own) can use a folder of its own.
// Privacy grants (privacy.h) live in that folder too, so a fresh folder has none. Tools still
// running on that folder when the driver goes are killed.
class ToolDriver {
 public:
  explicit ToolDriver(std::filesystem::path state);
  ~ToolDriver();
  ToolDriver(const ToolDriver&) = delete;
  ToolDriver& operator=(const ToolDriver&) = delete;

  // From now on `tool` answers so; with a `verb`, only calls whose first argument is `verb`.
  void answer(std::string_view tool, const ToolAnswer& answer, std::string_view verb = {});
  // Back to the tool's own behaviour.
  void forget_answer(std::string_view tool, std::string_view verb = {});

  // The calls recorded so far, in the order they were made; forget_calls() starts afresh.
  std::vector<ToolCall> calls() const;
  void forget_calls();
  // Waits (at most `deadline`) until `count` calls are recorded; false when they are not.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  const std::filesystem::path& state() const { return state_; }

  // Closes the settings windows that `open` showed for this folder (privacy.h); they outlive the
  // tool's call as System Settings does, so the driver ends them when it goes.
  void end_settings_windows() const;

 private:
  std::filesystem::path state_;
  std::optional<std::string> previous_;
};

}  // namespace vk::macos_standin
