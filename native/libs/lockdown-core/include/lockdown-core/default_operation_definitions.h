#pragma once

#include <cstdint>
#include <unordered_map>

#include "lockdown-core/records.h"

namespace vk::lockdown_core {

using OperationDefinitions = std::unordered_map<std::int64_t, OperationDefinition>;

// The eleven built-in operation definitions, 1000 "Assessment" to 1010 "AssistantBlocker", keyed
// by identifier; built afresh at each call.
OperationDefinitions get_hardcoded_operation_definitions();

}  // namespace vk::lockdown_core
