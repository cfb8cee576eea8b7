#pragma once
// The plugin's background watchers, which run for the life of the process: the clipboard monitor
// (every 500 ms), the accessibility and automation checks (every 3 s, each reported to the
// frontend) and the display watcher, which carries out display capture and release on the main
// thread and reports display aborts as failures of the display operation.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/time.h"
#include "shell/app.h"

namespace vk::lockdown_lite_plugin {

inline constexpr std::string_view kAccessibilityCheckEvent = "accessibility_check";
inline constexpr std::string_view kAutomationCheckEvent = "automation_check";

// The one operation a watcher offers; each watcher is made by its own `create`.
class SetupComponent {
 public:
  virtual ~SetupComponent() = default;
  // Asks the watcher to end (it does not wait for that); the error says why it could not.
  virtual std::expected<void, std::string> destroy(shell::App& app) = 0;
};

using SetupComponents = std::vector<std::unique_ptr<SetupComponent>>;

// What the permission checks await before their first probe; empty: nothing.
using StartSignal = std::function<asio::awaitable<void>()>;

// Starts the four watchers in the order clipboard monitor, accessibility check, display watcher,
// automation check; the two checks begin once `checks_after` has completed. Their periods run on
// `clock`, which must outlive them. The watchers hold the application only weakly and end once it
// is gone.
std::expected<SetupComponents, std::string> create_components(shell::App& app, runtime::Clock& clock,
                                                              StartSignal checks_after = {});

}  // namespace vk::lockdown_lite_plugin
