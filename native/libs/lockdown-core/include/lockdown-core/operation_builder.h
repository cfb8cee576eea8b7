#pragma once

// Turns an operation definition and parameter values into an applicable operation:
//
//   auto builder = OperationBuilder(definition).id(1010).with_boolean_param(0, true);
//   if (!builder) return std::unexpected(builder.error());
//   auto operation = std::move(*builder).build();
//
// Parameters are given by index into the definition's list; the operation keys each value by
// that parameter's order. An error consumes the builder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "lockdown-core/error.h"
#include "lockdown-core/records.h"

namespace vk::lockdown_core {

class OperationBuilder {
 public:
  // Identifier 0, enabled, no administrator rights needed, no parameter values.
  explicit OperationBuilder(OperationDefinition definition);

  OperationBuilder id(std::int64_t id) &&;
  OperationBuilder is_enabled(bool enabled) &&;
  OperationBuilder require_administrator(bool required) &&;

  // Sets the value of a non-array parameter, replacing an earlier one.
  std::expected<OperationBuilder, CoreError> with_boolean_param(std::size_t index, bool value) &&;
  // Sets the value of an array parameter, replacing an earlier one.
  std::expected<OperationBuilder, CoreError> with_string_array_param(std::size_t index,
                                                                     std::vector<std::string> values) &&;

  // The operation, named and described as its definition, created and updated now; fails with
  // MissingParameter for the first required parameter (in definition order) left without value.
  std::expected<ApplicableOperation, CoreError> build() &&;

 private:
  std::expected<const ParameterDefinition*, CoreError> parameter_at(std::size_t index) const;

  OperationDefinition definition_;
  std::int64_t id_ = 0;
  bool is_enabled_ = true;
  bool require_administrator_ = false;
  std::map<std::int32_t, ParameterValue> parameter_values_;
};

}  // namespace vk::lockdown_core
