#pragma once
// The plugin's managed state: three values, each behind its own asynchronous mutex, locked one
// at a time and never across an IPC exchange, a window change or an emission.

#include <memory>
#include <optional>
#include <vector>

#include "lockdown-ipc/operation.h"
#include "lockdown-lite-plugin/setup_component.h"
#include "lockdown-shared/clipboard.h"
#include "runtime/sync.h"

namespace vk::lockdown_lite_plugin {

using lockdown_ipc::ApplicableOperation;

template <class T>
struct Guarded {
  runtime::AsyncMutex mutex;
  T value{};
};

struct LockdownLiteState {
  // The operations the lockdown commands started and whose stop has not yet succeeded, in the
  // order they were started; absent when no lockdown is stored.
  std::shared_ptr<Guarded<std::optional<std::vector<ApplicableOperation>>>> operations =
      std::make_shared<Guarded<std::optional<std::vector<ApplicableOperation>>>>();
  std::shared_ptr<Guarded<SetupComponents>> setup_components = std::make_shared<Guarded<SetupComponents>>();
  // The clipboard restriction's registered callbacks.
  std::shared_ptr<Guarded<lockdown_shared::ClipboardBlocker>> clipboard_blocker =
      std::make_shared<Guarded<lockdown_shared::ClipboardBlocker>>();
};

}  // namespace vk::lockdown_lite_plugin
