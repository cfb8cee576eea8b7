// The Automation permission: whether the client may control Finder through Apple events, probed
// by asking Finder for the desktop's properties.
#include "setup_component/watchers.h"
#include "tool-runner/command_builder.h"

namespace vk::lockdown_lite_plugin::setup_component {

inline constexpr std::string_view kFinderProbe = "tell application \"Finder\" to get properties of the desktop";

std::unique_ptr<SetupComponent> create_automation_checker(shell::App& app, runtime::Clock& clock, StartSignal start) {
  return std::make_unique<PermissionChecker>(
      app, kAutomationCheckEvent,
      []() -> asio::awaitable<bool> {
        // Built before the await (native/README.md, coroutines).
        auto probe = tool_runner::CommandBuilder("osascript").args({"-e", kFinderProbe});
        auto probed = co_await std::move(probe).execute();
        co_return probed.has_value();
      },
      clock, std::move(start));
}

}  // namespace vk::lockdown_lite_plugin::setup_component
