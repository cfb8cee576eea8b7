/*
 * Turns a constant table of built-in operation definitions into protocol records. Each row passes
 * through the definition builder, which adds a parameter where the row has one, and the result
 * goes into a map under the row's id. The table is read-only, so calls share no mutable state.
 */
#include "lockdown-core/default_operation_definitions.h"

#include <array>
#include <optional>
#include <string_view>

#include "lockdown-core/operation_definition_builder.h"

namespace vk::lockdown_core {
namespace {

// The one parameter a definition may have; it is required and has order 0.
struct BuiltinParameter {
  std::string_view name;
  std::string_view description;
  std::int64_t type;
  bool is_array;
};

struct BuiltinDefinition {
  std::int64_t id;
  std::string_view name;
  std::string_view description;
  std::optional<BuiltinParameter> parameter;
};

// Default operations are chosen by comparing these names, so renaming row 1001 here alone would
// leave its required hotkeys without a value. The array size is written out and must grow with a
// new row.
const std::array<BuiltinDefinition, 11> kBuiltins{{
    {1000, "Assessment",
     "Enter single-app mode and prevent students from accessing specific system features while taking an exam",
     std::nullopt},
    {1001, "MacosHotkeyBlocker", "Block hotkeys on Macos",
     BuiltinParameter{"hotkeys", "Hotkeys to block", kStringArrayType, true}},
    {1002, "MacosProcessMonitor", "Kill undesired processes during lockdown", std::nullopt},
    {1003, "DisplayConfiguration", "Set app presentation options and captures all displays but the current one",
     std::nullopt},
    {1004, "FinderKiller", "Kills all Finder windows", std::nullopt},
    {1005, "InstalledChecker", "Checks if the application is running from a standard installation location",
     std::nullopt},
    {1006, "TextReplacementBlocker", "Blocks native text replacement feature", std::nullopt},
    {1007, "SleepBlocker", "Blocks display, system, and disk idle sleep", std::nullopt},
    {1008, "PowerButtonBlocker",
     "Disables the immediate Screen Lock functions, preventing locking the screen with the power button", std::nullopt},
    {1009, "ScreenLockMonitor", "Monitors the screen lock event.", std::nullopt},
    {1010, "AssistantBlocker", "Blocks macos assistant (Siri)",
     BuiltinParameter{"block", "Block", kBooleanType, false}},
}};

}  // namespace

OperationDefinitions get_hardcoded_operation_definitions() {
  OperationDefinitions definitions;
  for (const auto& builtin : kBuiltins) {
    auto builder = OperationDefinitionBuilder(builtin.id, builtin.name).description(builtin.description);
    // The builder's methods consume it and return a new one, hence the move and the assignment
    // back. In the call, 0 is the order that keys the parameter's value in an operation, and false
    // makes the parameter required.
    if (const auto& p = builtin.parameter) {
      builder = std::move(builder).add_parameter_builder(
          ParameterDefinitionBuilder(p->name, p->type, 0, p->is_array, false).description(p->description));
    }
    definitions.emplace(builtin.id, std::move(builder).build());
  }
  return definitions;
}

}  // namespace vk::lockdown_core
