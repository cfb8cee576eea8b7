#pragma once
// The measures the bridge's tests and benchmark run: the built-in ones, and for each default
// operation whose handler is not built (yet), one that only reports that it started and stopped,
// so that every default operation runs whatever builtin_handlers() holds; or, for the recovery
// log, measures that each leave a roll-back operation.

#include <memory>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/handler.h"
#include "lockdown-core/handler_factory.h"

namespace vk::lockdown_lite_plugin::testing {

class ReportingMeasure : public lockdown_core::OperationHandler {
 public:
  asio::awaitable<lockdown_core::Outcome> run(const lockdown_core::ApplicableOperation& operation) override {
    co_return co_await lockdown_core::report_started("lockdown_lite_plugin::test", operation.id());
  }
};

// Reports its runs and stops, and leaves a roll-back operation for the recovery log to record:
// the operation itself under its negated id.
class RecordedMeasure : public ReportingMeasure {
 public:
  asio::awaitable<std::expected<std::optional<lockdown_core::ApplicableOperation>, lockdown_core::CoreError>>
  create_rollback_operation(const lockdown_core::ApplicableOperation& operation,
                            const lockdown_core::DefinitionsByName&) override {
    std::optional<lockdown_core::ApplicableOperation> rollback = operation;
    rollback->set_id(-operation.id());
    co_return rollback;
  }
};

// Every default operation on a RecordedMeasure.
inline lockdown_core::HandlerTable recorded_handlers() {
  lockdown_core::HandlerTable handlers;
  for (const auto& [id, definition] : lockdown_core::get_hardcoded_operation_definitions()) {
    handlers.emplace(definition.name(),
                     [](const lockdown_core::OperationDefinition&) { return std::make_unique<RecordedMeasure>(); });
  }
  return handlers;
}

inline lockdown_core::HandlerTable complete_handlers(
    lockdown_core::HandlerTable handlers = lockdown_core::builtin_handlers()) {
  for (const auto& [id, definition] : lockdown_core::get_hardcoded_operation_definitions()) {
    handlers.try_emplace(definition.name(), [](const lockdown_core::OperationDefinition&) {
      return std::make_unique<ReportingMeasure>();
    });
  }
  return handlers;
}

// complete_handlers(), but the process monitor only reports: its scan of this machine's real
// processes can take many seconds under load.
inline lockdown_core::HandlerTable handlers_without_process_scan() {
  auto handlers = complete_handlers();
  handlers["MacosProcessMonitor"] = [](const lockdown_core::OperationDefinition&) {
    return std::make_unique<ReportingMeasure>();
  };
  return handlers;
}

}  // namespace vk::lockdown_lite_plugin::testing
