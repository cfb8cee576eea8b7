#include "keyboard-layout-plugin/plugin.h"

#include "shell/commands.h"

namespace vk::keyboard_layout_plugin {
namespace {

shell::CommandTable command_table() {
  shell::CommandTable table;
  table.sync("get_keyboard_layouts",
             [](shell::Invocation&) -> shell::Answer { return std::unexpected(std::string(kOnlyOnWindows)); });
  // The layout id is read, so that a call without a text id gets the argument error, and then
  // dropped.
  table.sync("set_keyboard_layout", {"layoutId"}, [](shell::Invocation&, std::string) -> shell::Answer {
    return std::unexpected(std::string(kOnlyOnWindows));
  });
  return table;
}

}  // namespace

shell::Plugin init() {
  auto table = std::make_shared<const shell::CommandTable>(command_table());
  return shell::Plugin{
      .name = "keyboard-layout",
      .router = [table](shell::Invocation& inv) { return (*table)(inv); },
  };
}

}  // namespace vk::keyboard_layout_plugin
