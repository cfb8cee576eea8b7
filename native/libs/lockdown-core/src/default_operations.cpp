/*
 * Derives one ready-to-apply operation from each built-in definition, filling in fixed parameter
 * values. The synchronous function stops at the first definition that cannot be built; the
 * coroutine on top of it logs that error and gives an empty set instead.
 */
#include "lockdown-core/default_operations.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/operation_builder.h"
#include "tracing/tracing.h"

namespace vk::lockdown_core {
namespace {

const std::vector<std::string> kDefaultHotkeys{"cmd+w",           "cmd+q",      "cmd+opt+esc", "cmd+shift+q",
                                               "cmd+shift+opt+q", "cmd+ctrl+q", "cmd+tab"};

// The operation reuses its definition's id, and Assessment alone starts disabled. A definition
// with a required parameter needs a branch of its own here: without a value, build() fails with
// MissingParameter, and that failure discards the whole set.
std::expected<ApplicableOperation, CoreError> default_operation(const OperationDefinition& definition) {
  auto builder = OperationBuilder(definition)
                     .id(definition.id())
                     .is_enabled(definition.name() != "Assessment")
                     .require_administrator(false);
  if (definition.name() == "MacosHotkeyBlocker") {
    // Index 0 is the definition's sole parameter. Setting a value consumes the builder and may
    // fail, so the branch checks the result and builds from it.
    auto with_hotkeys = std::move(builder).with_string_array_param(0, kDefaultHotkeys);
    if (!with_hotkeys) return std::unexpected(with_hotkeys.error());
    return std::move(*with_hotkeys).build();
  }
  if (definition.name() == "AssistantBlocker") {
    auto with_block = std::move(builder).with_boolean_param(0, true);
    if (!with_block) return std::unexpected(with_block.error());
    return std::move(*with_block).build();
  }
  return std::move(builder).build();
}

}  // namespace

std::expected<ApplicableOperations, CoreError> hardcoded_default_operations() {
  const auto definitions = get_hardcoded_operation_definitions();
  ApplicableOperations operations;
  for (const auto& [id, definition] : definitions) {
    auto operation = default_operation(definition);
    if (!operation) return std::unexpected(operation.error());
    operations.insert_or_assign(operation->id(), std::move(*operation));
  }
  return operations;
}

// Both arguments are ignored, so every caller gets the same operations. A caller cannot tell a
// failure from an empty set except by the log line.
asio::awaitable<ApplicableOperations> get_applicable_operations(std::int64_t, std::int64_t) {
  auto operations = hardcoded_default_operations();
  if (!operations) {
    VK_ERROR("lockdown_core::default_operations", "failed to initialize hardcoded default operations",
             tracing::field("err", operations.error().message()));
    co_return ApplicableOperations{};
  }
  co_return std::move(*operations);
}

}  // namespace vk::lockdown_core
