// The Accessibility permission: whether the process is trusted for accessibility.
#include "macos-standin/assessment.h"
#include "setup_component/watchers.h"

namespace vk::lockdown_lite_plugin::setup_component {

std::unique_ptr<SetupComponent> create_accessibility_checker(shell::App& app, runtime::Clock& clock,
                                                             StartSignal start) {
  return std::make_unique<PermissionChecker>(
      app, kAccessibilityCheckEvent, []() -> asio::awaitable<bool> { co_return macos_standin::is_process_trusted(); },
      clock, std::move(start));
}

}  // namespace vk::lockdown_lite_plugin::setup_component
