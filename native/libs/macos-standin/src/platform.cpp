/*
 * Returns the simulated parts to their starting state and owns the one State object that holds
 * file flags and the executable path.
 */
#include "macos-standin/platform.h"

#include "macos-standin/displays.h"
#include "macos-standin/event_tap.h"
#include "macos-standin/notifications.h"
#include "macos-standin/pasteboard.h"
#include "macos-standin/workspace.h"
#include "standin_state.h"

namespace vk::macos_standin {

namespace detail {
State& state() {
  static State instance;
  return instance;
}
}  // namespace detail

// The parts are reset one after another, not under a common lock, so a thread using them meanwhile
// can see some reset and others not.
void reset() {
  simulated_workspace().reset();
  simulated_displays().reset();
  simulated_events().reset();
  distributed_notification_center().reset();
  in_memory_pasteboard().reset();
  use_pasteboard(nullptr);
  fail_open(std::nullopt);
  auto& state = detail::state();
  std::lock_guard lock(state.mutex);
  state.file_flags.clear();
  state.executable_path.reset();
}

}  // namespace vk::macos_standin
