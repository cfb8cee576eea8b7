/*
 * Declares the functions through which code outside this directory's sources obtains macOS
 * handlers. Each takes the operation's definition and returns a new handler that the caller owns
 * through the base type, while the concrete classes stay hidden in the anonymous namespaces of
 * their source files. The power button and text replacement functions build the same class, set up
 * with different commands.
 */
#pragma once

// The constructors of the macOS measures, as the handler factory's table holds them.

#include <memory>

#include "lockdown-core/handler.h"

namespace vk::lockdown_core::macos {

std::unique_ptr<OperationHandler> make_assistant_blocker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_power_button_blocker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_text_replacement_blocker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_finder_killer(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_installed_checker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_sleep_blocker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_screen_lock_monitor(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_assessment(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_display_configuration(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_hotkey_blocker(const OperationDefinition& definition);
std::unique_ptr<OperationHandler> make_process_monitor(const OperationDefinition& definition);

}  // namespace vk::lockdown_core::macos
