/*
 * Reads a typed value out of an operation by the position of its parameter in the operation's
 * definition. required_value goes from the index to the definition's parameter, and from that
 * parameter's order number to the operation's entry; the two get_ functions then check the kind of
 * the value found. A failed check comes back as a CoreError, never as a default value.
 */
#include "lockdown-core/param_extractor.h"

#include <fmt/format.h>

namespace vk::lockdown_core {
namespace {

constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kStringArray = "string array";

// The value supplied for the required parameter at `index`, after the checks both readers share:
// the index, the parameter being required and of the right arrayness, an entry, a value, a kind.
std::expected<const ParameterValue*, CoreError> required_value(const ApplicableOperation& operation,
                                                               const OperationDefinition& definition, std::size_t index,
                                                               std::string_view type_name, bool is_array) {
  // Tested before the cast to int below. With two parameters the indexes 0 and 1 pass and 2 is
  // refused.
  if (index >= static_cast<std::size_t>(definition.parameters_size())) {
    return std::unexpected(CoreError::parameter_definition_by_index_not_found(index));
  }
  const auto& parameter = definition.parameters(static_cast<int>(index));
  if (parameter.is_optional()) {
    return std::unexpected(CoreError::type_mismatch(fmt::format("required parameter of type {}", type_name),
                                                    fmt::format("optional parameter of type {}", type_name)));
  }
  if (parameter.is_array() != is_array) {
    return std::unexpected(CoreError::type_mismatch(fmt::format("{} (array={})", type_name, is_array),
                                                    fmt::format("type with array={}", parameter.is_array())));
  }
  // Index and order are separate numbers: index 0 may name a parameter of order 5, and then the
  // entry of order 5 is wanted. The first match decides, so a second entry with the same order is
  // not read.
  for (const auto& entry : operation.parameters()) {
    if (entry.order() != parameter.order()) continue;
    // An entry without a value message and a value message with no kind set are different states,
    // each with its own error.
    if (!entry.has_value()) return std::unexpected(CoreError::value_not_set());
    if (entry.value().value_case() == ParameterValue::VALUE_NOT_SET) {
      return std::unexpected(CoreError::required_but_not_provided());
    }
    // Points into `operation`, so it is good only while the caller's operation lives unchanged.
    return &entry.value();
  }
  return std::unexpected(CoreError::parameter_not_found(parameter.order()));
}

}  // namespace

std::expected<bool, CoreError> get_boolean_param(const ApplicableOperation& operation,
                                                 const OperationDefinition& definition, std::size_t index) {
  const auto value = required_value(operation, definition, index, kBoolean, false);
  if (!value) return std::unexpected(value.error());
  // required_value compared arrayness only, not the type. An integer sent for a non-array
  // parameter gets this far and fails here as expected boolean, found integer.
  if ((*value)->value_case() != ParameterValue::kBooleanVal) {
    return std::unexpected(CoreError::type_mismatch(std::string(kBoolean), std::string(type_name_of(**value))));
  }
  return (*value)->boolean_val();
}

std::expected<std::vector<std::string>, CoreError> get_string_array_param(const ApplicableOperation& operation,
                                                                          const OperationDefinition& definition,
                                                                          std::size_t index) {
  const auto value = required_value(operation, definition, index, kStringArray, true);
  if (!value) return std::unexpected(value.error());
  return from_param_value(**value);
}

std::string_view type_name_of(const ParameterValue& value) {
  switch (value.value_case()) {
    case ParameterValue::kIntegerVal: return "integer";
    case ParameterValue::kBooleanVal: return kBoolean;
    case ParameterValue::kStringArrayVal: return kStringArray;
    case ParameterValue::kIntegerArrayVal: return "integer array";
    // Takes every kind not named above, an unset value included, so from_param_value describes an
    // unset value as a string.
    default: return "string";
  }
}

std::expected<std::vector<std::string>, CoreError> from_param_value(const ParameterValue& value) {
  if (value.value_case() != ParameterValue::kStringArrayVal) {
    return std::unexpected(CoreError::type_mismatch(std::string(kStringArray), std::string(type_name_of(value))));
  }
  // An empty array is a valid value and gives an empty vector, not an error.
  const auto& values = value.string_array_val().values();
  return std::vector<std::string>(values.begin(), values.end());
}

}  // namespace vk::lockdown_core
