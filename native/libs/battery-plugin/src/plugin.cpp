#include "battery-plugin/plugin.h"

namespace vk::battery_plugin {

shell::Plugin init() { return shell::Plugin{.name = "battery"}; }

}  // namespace vk::battery_plugin
