#include "keyboard-layout-plugin/plugin.h"

namespace vk::keyboard_layout_plugin {

shell::Plugin init() { return shell::Plugin{.name = "keyboard-layout"}; }

}  // namespace vk::keyboard_layout_plugin
