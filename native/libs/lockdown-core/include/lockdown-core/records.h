#pragma once

// The protocol records the engine works on.

#include <cstdint>

#include "protocol-client/messages.h"

namespace vk::lockdown_core {

using protocol::ApplicableOperation;
using protocol::OperationDefinition;
using protocol::ParameterDefinition;
using protocol::Parameters;
using protocol::ParameterValue;

// Parameter-type codes of a parameter definition.
inline constexpr std::int64_t kStringArrayType = 1;
inline constexpr std::int64_t kBooleanType = 3;

}  // namespace vk::lockdown_core
