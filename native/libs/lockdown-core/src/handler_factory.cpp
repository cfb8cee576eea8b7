/*
 * Maps handler names to constructors and builds the handlers up front. The factory's constructor
 * walks the definitions, makes a handler for each one whose name is in the table, and later
 * lookups only read the result.
 */
#include "lockdown-core/handler_factory.h"

#include "handlers/macos/macos_handlers.h"

namespace vk::lockdown_core {

// Each key must match a definition's name() exactly, or its constructor is never called.
HandlerTable builtin_handlers() {
  return {
      {"FinderKiller", macos::make_finder_killer},
      {"InstalledChecker", macos::make_installed_checker},
      {"TextReplacementBlocker", macos::make_text_replacement_blocker},
      {"SleepBlocker", macos::make_sleep_blocker},
      {"PowerButtonBlocker", macos::make_power_button_blocker},
      {"AssistantBlocker", macos::make_assistant_blocker},
      {"ScreenLockMonitor", macos::make_screen_lock_monitor},
      {"Assessment", macos::make_assessment},
      {"DisplayConfiguration", macos::make_display_configuration},
      {"MacosHotkeyBlocker", macos::make_hotkey_blocker},
      {"MacosProcessMonitor", macos::make_process_monitor},
  };
}

HandlerFactory::HandlerFactory(const OperationDefinitions& definitions, const HandlerTable& table)
    : definitions_(definitions) {
  for (const auto& [id, definition] : definitions) {
    const auto constructor = table.find(definition.name());
    if (constructor == table.end()) continue;
    // Handlers are keyed by name, not id: if two ids share the name "SleepBlocker", the one
    // visited last replaces the other.
    handlers_.insert_or_assign(definition.name(), std::make_shared<SharedHandler>(constructor->second(definition)));
  }
}

std::shared_ptr<SharedHandler> HandlerFactory::get_handler_by_name(std::string_view name) const {
  const auto found = handlers_.find(std::string(name));
  // Null covers both an unknown name and a definition skipped for lack of a constructor, so
  // callers must check.
  return found == handlers_.end() ? nullptr : found->second;
}

}  // namespace vk::lockdown_core
