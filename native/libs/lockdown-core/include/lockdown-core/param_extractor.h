#pragma once

// Typed reading of an operation's parameters. A parameter is addressed by its index in the
// definition's list; the operation's value is the first entry carrying that parameter's order.
// Only required parameters can be read.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown-core/error.h"
#include "lockdown-core/records.h"

namespace vk::lockdown_core {

std::expected<bool, CoreError> get_boolean_param(const ApplicableOperation& operation,
                                                 const OperationDefinition& definition, std::size_t index);

std::expected<std::vector<std::string>, CoreError> get_string_array_param(const ApplicableOperation& operation,
                                                                          const OperationDefinition& definition,
                                                                          std::size_t index);

// "integer", "boolean", "string array", "integer array", or "string" for the rest.
std::string_view type_name_of(const ParameterValue& value);

// The texts of a string array value; TypeMismatch for any other kind.
std::expected<std::vector<std::string>, CoreError> from_param_value(const ParameterValue& value);

}  // namespace vk::lockdown_core
