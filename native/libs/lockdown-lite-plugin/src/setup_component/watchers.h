#pragma once
// The constructors of the four watchers, and the periodic permission check that two of them share.

#include <functional>
#include <memory>
#include <variant>
#include <string_view>

#include <asio/awaitable.hpp>

#include "lockdown-lite-plugin/setup_component.h"
#include "runtime/channel.h"

namespace vk::lockdown_lite_plugin::setup_component {

// Each starts its task on the application's runtime.
std::unique_ptr<SetupComponent> create_clipboard_monitor(shell::App& app, runtime::Clock& clock);
std::unique_ptr<SetupComponent> create_accessibility_checker(shell::App& app, runtime::Clock& clock, StartSignal start);
std::unique_ptr<SetupComponent> create_automation_checker(shell::App& app, runtime::Clock& clock, StartSignal start);
std::unique_ptr<SetupComponent> create_display_configuration(shell::App& app);

// Answers one permission question.
using Probe = std::function<asio::awaitable<bool>()>;

// A permission check: once `start` has completed, every 3 s (the first at once) asks `probe` and
// emits the answer as `event`, whether or not it changed, until a stop message arrives or the
// application is gone.
class PermissionChecker final : public SetupComponent {
 public:
  PermissionChecker(shell::App& app, std::string_view event, Probe probe, runtime::Clock& clock, StartSignal start);
  std::expected<void, std::string> destroy(shell::App& app) override;

 private:
  runtime::BroadcastSender<std::monostate> stop_;
};

inline constexpr std::string_view kStopFailed = "Failed to send message to stop sender";

}  // namespace vk::lockdown_lite_plugin::setup_component
