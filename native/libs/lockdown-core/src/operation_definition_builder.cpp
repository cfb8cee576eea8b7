/*
 * Fluent builders that fill a protobuf message and hand it out by move. Each chained call needs an
 * rvalue builder and returns a new one holding the moved message, so a chain starts from a
 * temporary or a std::move, and the builder it was called on must not be used again.
 */
#include "lockdown-core/operation_definition_builder.h"

namespace vk::lockdown_core {

ParameterDefinitionBuilder::ParameterDefinitionBuilder(std::string_view name, std::int64_t type, std::int32_t order,
                                                       bool is_array, bool is_optional) {
  definition_.set_name(std::string(name));
  definition_.set_type(type);
  definition_.set_order(order);
  definition_.set_is_array(is_array);
  definition_.set_is_optional(is_optional);
}

ParameterDefinitionBuilder ParameterDefinitionBuilder::description(std::string_view text) && {
  definition_.set_description(std::string(text));
  return std::move(*this);
}

ParameterDefinition ParameterDefinitionBuilder::build() && { return std::move(definition_); }

OperationDefinitionBuilder::OperationDefinitionBuilder(std::int64_t id, std::string_view name) {
  definition_.set_id(id);
  definition_.set_name(std::string(name));
}

OperationDefinitionBuilder OperationDefinitionBuilder::description(std::string_view text) && {
  definition_.set_description(std::string(text));
  return std::move(*this);
}

// Parameters keep the sequence of these calls. Readers such as get_boolean_param index by that
// position, so swapping two calls changes what an index means, whatever order numbers the
// parameters carry.
OperationDefinitionBuilder OperationDefinitionBuilder::add_parameter_builder(ParameterDefinitionBuilder parameter) && {
  *definition_.add_parameters() = std::move(parameter).build();
  return std::move(*this);
}

OperationDefinition OperationDefinitionBuilder::build() && { return std::move(definition_); }

}  // namespace vk::lockdown_core
