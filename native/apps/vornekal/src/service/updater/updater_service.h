#pragma once
// The updater service kept in AppState's `updater_service` slot. The update check, download and
// install come with the updater subsystem.

namespace vk::shell {
class App;
}

namespace vk::app::service {

class UpdaterService {
 public:
  // Spawns on the shell's runtime a task that stores a new service in AppState's slot; returns
  // at once.
  static void init(shell::App& app);
};

}  // namespace vk::app::service
