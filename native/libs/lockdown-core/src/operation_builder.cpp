/*
 * Assembles an operation from its definition in a chain of calls. Each step consumes the builder
 * and hands it on; the parameter steps can fail, so their result must be checked before the chain
 * goes on. Values are collected by the parameter's order, and the final step checks them against
 * the definition before it fills in the message.
 */
#include "lockdown-core/operation_builder.h"

#include <chrono>

#include <fmt/format.h>

namespace vk::lockdown_core {

OperationBuilder::OperationBuilder(OperationDefinition definition) : definition_(std::move(definition)) {}

// Callable only on an rvalue: chain it on a temporary or move a named builder, and go on with the
// returned one.
OperationBuilder OperationBuilder::id(std::int64_t id) && {
  id_ = id;
  return std::move(*this);
}

OperationBuilder OperationBuilder::is_enabled(bool enabled) && {
  is_enabled_ = enabled;
  return std::move(*this);
}

OperationBuilder OperationBuilder::require_administrator(bool required) && {
  require_administrator_ = required;
  return std::move(*this);
}

// The index is the position in the definition, not the parameter's order. The pointer refers into
// this builder's own definition, so it must be used before the builder is moved on. With no
// parameters, even index 0 is an error.
std::expected<const ParameterDefinition*, CoreError> OperationBuilder::parameter_at(std::size_t index) const {
  if (index >= static_cast<std::size_t>(definition_.parameters_size())) {
    return std::unexpected(CoreError::parameter_definition_by_index_not_found(index));
  }
  return &definition_.parameters(static_cast<int>(index));
}

std::expected<OperationBuilder, CoreError> OperationBuilder::with_boolean_param(std::size_t index, bool value) && {
  const auto parameter = parameter_at(index);
  if (!parameter) return std::unexpected(parameter.error());
  if ((*parameter)->is_array()) return std::unexpected(CoreError::type_mismatch("boolean array", "boolean"));
  ParameterValue stored;
  stored.set_boolean_val(value);
  // Stored by order: if the parameter at index 0 has order 5, the key is 5. Setting the same
  // parameter again replaces the earlier value.
  parameter_values_[(*parameter)->order()] = std::move(stored);
  return std::move(*this);
}

std::expected<OperationBuilder, CoreError> OperationBuilder::with_string_array_param(
    std::size_t index, std::vector<std::string> values) && {
  const auto parameter = parameter_at(index);
  if (!parameter) return std::unexpected(parameter.error());
  if (!(*parameter)->is_array()) return std::unexpected(CoreError::type_mismatch("string", "string array"));
  ParameterValue stored;
  // Asking for the mutable array selects that kind of value even when the list is empty, so an
  // empty list still counts as provided.
  auto& array = *stored.mutable_string_array_val();
  for (auto& value : values) array.add_values(std::move(value));
  parameter_values_[(*parameter)->order()] = std::move(stored);
  return std::move(*this);
}

std::expected<ApplicableOperation, CoreError> OperationBuilder::build() && {
  // The first required parameter without a value ends the build. A missing optional one is simply
  // left out of the operation.
  for (const auto& parameter : definition_.parameters()) {
    if (!parameter.is_optional() && !parameter_values_.contains(parameter.order())) {
      return std::unexpected(CoreError::missing_parameter(
          fmt::format("Required parameter '{}' (order={}) not provided", parameter.name(), parameter.order())));
    }
  }
  ApplicableOperation operation;
  operation.set_id(id_);
  operation.set_definition_id(definition_.id());
  operation.set_definition_name(definition_.name());
  operation.set_name(definition_.name());
  operation.set_description(definition_.description());
  operation.set_is_enabled(is_enabled_);
  operation.set_require_administrator(require_administrator_);
  for (auto& [order, value] : parameter_values_) {
    auto& entry = *operation.add_parameters();
    entry.set_order(order);
    *entry.mutable_value() = std::move(value);
  }
  // The system clock once; a clock before the epoch counts as the epoch.
  const auto since_epoch = std::max(std::chrono::system_clock::now().time_since_epoch(),
                                    std::chrono::system_clock::duration::zero());
  // Splits the time into whole seconds and the rest: 12.25 s after the epoch gives 12 seconds and
  // 250000000 nanos. As the time is never negative here, neither part is.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto& created = *operation.mutable_created_at();
  created.set_seconds(seconds.count());
  created.set_nanos(static_cast<std::int32_t>(std::chrono::nanoseconds(since_epoch - seconds).count()));
  *operation.mutable_updated_at() = created;
  return operation;
}

}  // namespace vk::lockdown_core
