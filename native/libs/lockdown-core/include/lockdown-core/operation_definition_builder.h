#pragma once

// Builders of operation definitions and their parameter definitions:
//
//   OperationDefinitionBuilder(1001, "MacosHotkeyBlocker")
//       .description("Block hotkeys on Macos")
//       .add_parameter_builder(ParameterDefinitionBuilder("hotkeys", kStringArrayType, 0, true, false)
//                                  .description("Hotkeys to block"))
//       .build();
//
// A parameter's index is its position among the additions; its order is the number written in
// it, under which an operation supplies its value.

#include <cstdint>
#include <string>
#include <string_view>

#include "lockdown-core/records.h"

namespace vk::lockdown_core {

class ParameterDefinitionBuilder {
 public:
  ParameterDefinitionBuilder(std::string_view name, std::int64_t type, std::int32_t order, bool is_array,
                             bool is_optional);

  ParameterDefinitionBuilder description(std::string_view text) &&;
  ParameterDefinition build() &&;

 private:
  ParameterDefinition definition_;
};

class OperationDefinitionBuilder {
 public:
  OperationDefinitionBuilder(std::int64_t id, std::string_view name);

  OperationDefinitionBuilder description(std::string_view text) &&;
  OperationDefinitionBuilder add_parameter_builder(ParameterDefinitionBuilder parameter) &&;
  // The definition, without creation or update time.
  OperationDefinition build() &&;

 private:
  OperationDefinition definition_;
};

}  // namespace vk::lockdown_core
