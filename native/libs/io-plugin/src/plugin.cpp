#include "io-plugin/plugin.h"

namespace vk::io_plugin {

shell::Plugin init() { return shell::Plugin{.name = "io"}; }

}  // namespace vk::io_plugin
