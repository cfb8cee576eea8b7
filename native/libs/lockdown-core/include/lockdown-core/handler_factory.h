#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lockdown-core/default_operation_definitions.h"
#include "lockdown-core/handler.h"

namespace vk::lockdown_core {

// Creates the handler of one definition; called once, with a copy of that definition.
using HandlerConstructor = std::function<std::unique_ptr<OperationHandler>(const OperationDefinition&)>;
// The measures by exact, case-sensitive definition name.
using HandlerTable = std::unordered_map<std::string, HandlerConstructor>;

// The measures of the built-in definitions, as far as they are built.
HandlerTable builtin_handlers();

// One handler per definition whose name the table knows, created once and then shared; lookups
// need no lock. Definitions with other names get no handler.
class HandlerFactory {
 public:
  // Must be called inside the runtime: a constructor may start a task of its measure.
  HandlerFactory(const OperationDefinitions& definitions, const HandlerTable& table);

  // The handler registered under exactly that name, or null.
  std::shared_ptr<SharedHandler> get_handler_by_name(std::string_view name) const;

  const OperationDefinitions& definitions() const { return definitions_; }
  std::size_t size() const { return handlers_.size(); }

 private:
  OperationDefinitions definitions_;
  std::unordered_map<std::string, std::shared_ptr<SharedHandler>> handlers_;
};

}  // namespace vk::lockdown_core
