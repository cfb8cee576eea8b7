/*
 * Builds the "io" plugin: its setup registers the shared state and its router hands invocations to
 * the command table.
 */
#include "io-plugin/plugin.h"

#include "io-plugin/command.h"
#include "io-plugin/state.h"

namespace vk::io_plugin {

shell::Plugin init() { return init(Options{}); }

shell::Plugin init(Options options) {
  // Built once and co-owned by the router's closure, so copies of the router share one table.
  auto table = std::make_shared<const shell::CommandTable>(command_table());
  return shell::Plugin{
      .name = "io",
      .setup = [options](shell::App& app) -> std::expected<void, std::string> {
        auto disks = options.disks ? options.disks : std::make_shared<const macos_standin::DiskReader>();
        // A clock from the options is used by reference, not copied.
        runtime::Clock& clock = options.clock ? *options.clock : runtime::default_clock();
        // A state registered before stays; the new one is dropped.
        app.manage(std::make_shared<IOState>(std::move(disks), clock));
        return {};
      },
      .router = [table](shell::Invocation& invocation) { return (*table)(invocation); },
  };
}

}  // namespace vk::io_plugin
