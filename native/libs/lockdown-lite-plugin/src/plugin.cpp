#include "lockdown-lite-plugin/plugin.h"

namespace vk::lockdown_lite_plugin {

shell::Plugin init() { return shell::Plugin{.name = "lockdown-lite"}; }

}  // namespace vk::lockdown_lite_plugin
