/*
 * Creates the plugin's setup components in a fixed order and hands them over as one list.
 */
#include "lockdown-lite-plugin/setup_component.h"

#include "setup_component/watchers.h"

namespace vk::lockdown_lite_plugin {

std::expected<SetupComponents, std::string> create_components(shell::App& app, runtime::Clock& clock,
                                                              StartSignal checks_after) {
  SetupComponents components;
  components.push_back(setup_component::create_clipboard_monitor(app, clock));
  components.push_back(setup_component::create_accessibility_checker(app, clock, checks_after));
  components.push_back(setup_component::create_display_configuration(app));
  // Moves the start signal that the accessibility checker received as a copy, so this must remain
  // its last use.
  components.push_back(setup_component::create_automation_checker(app, clock, std::move(checks_after)));
  return components;
}

}  // namespace vk::lockdown_lite_plugin
