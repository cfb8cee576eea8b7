/*
 * Simulates the display system in memory: the list of screens, which are mirrored or captured, the
 * presentation options and the reconfiguration callbacks, all guarded by one mutex. The first
 * screen in the list is the main one. Driver calls that add, remove or mirror a display change the
 * state under the lock, release it and then run the callbacks on the calling thread through
 * notify().
 */
#include "macos-standin/displays.h"

#include <algorithm>

namespace vk::macos_standin {

std::vector<Screen> SimulatedDisplays::screens() const {
  std::lock_guard lock(mutex_);
  return screens_;
}

std::optional<Screen> SimulatedDisplays::main_screen() const {
  std::lock_guard lock(mutex_);
  if (screens_.empty()) return std::nullopt;
  return screens_.front();
}

bool SimulatedDisplays::is_in_mirror_set(DisplayId id) const {
  std::lock_guard lock(mutex_);
  return mirrored_.contains(id);
}

CGError SimulatedDisplays::capture(DisplayId id) {
  std::lock_guard lock(mutex_);
  if (std::none_of(screens_.begin(), screens_.end(), [&](const Screen& s) { return s.id == id; })) {
    return kCGErrorIllegalArgument;
  }
  // Captures are a set, not a count: capturing display 1 twice succeeds twice, but one release()
  // frees it and a second release() is an error.
  captured_.insert(id);
  return kCGErrorSuccess;
}

CGError SimulatedDisplays::release(DisplayId id) {
  std::lock_guard lock(mutex_);
  return captured_.erase(id) ? kCGErrorSuccess : kCGErrorIllegalArgument;
}

CGError SimulatedDisplays::register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  std::lock_guard lock(mutex_);
  callbacks_.emplace_back(callback, user_info);
  return kCGErrorSuccess;
}

CGError SimulatedDisplays::remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) {
  std::lock_guard lock(mutex_);
  // Callback and user_info must both match. A pair registered twice is called twice, and each
  // removal takes away one registration.
  const auto found = std::find(callbacks_.begin(), callbacks_.end(), std::pair{callback, user_info});
  if (found == callbacks_.end()) return kCGErrorIllegalArgument;
  callbacks_.erase(found);
  return kCGErrorSuccess;
}

void SimulatedDisplays::set_presentation_options(std::uint64_t options) {
  std::lock_guard lock(mutex_);
  presentation_options_ = options;
}

void SimulatedDisplays::add_display(const Screen& screen) {
  {
    std::lock_guard lock(mutex_);
    screens_.push_back(screen);
  }
  notify(screen.id, kCGDisplayAddFlag | kCGDisplayEnabledFlag);
}

void SimulatedDisplays::remove_display(DisplayId id) {
  {
    std::lock_guard lock(mutex_);
    // If the main screen goes, the next in the list becomes the main one.
    std::erase_if(screens_, [&](const Screen& s) { return s.id == id; });
    mirrored_.erase(id);
    captured_.erase(id);
  }
  notify(id, kCGDisplayRemoveFlag | kCGDisplayDisabledFlag);
}

void SimulatedDisplays::mirror(DisplayId id) {
  {
    std::lock_guard lock(mutex_);
    mirrored_.insert(id);
    // The main screen joins the set too: with main screen 1, mirror(2) makes both 1 and 2 report
    // as mirrored.
    if (!screens_.empty()) mirrored_.insert(screens_.front().id);
  }
  notify(id, kCGDisplayMirrorFlag);
}

// Only the callbacks hear of this; the stored screens stay as they are.
void SimulatedDisplays::change(DisplayId id, std::uint32_t flags) { notify(id, flags); }

void SimulatedDisplays::notify(DisplayId id, std::uint32_t flags) {
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The callbacks run from a copy without the lock, so they may query the displays or remove
    // themselves. One removed during a round is still called in that round.
    callbacks = callbacks_;
  }
  // Every callback hears that the change begins before the first one hears what changed. By then
  // the stored state is already the new one, even in the first pass.
  for (const auto& [callback, user_info] : callbacks) callback(id, kCGDisplayBeginConfigurationFlag, user_info);
  for (const auto& [callback, user_info] : callbacks) callback(id, flags, user_info);
}

std::set<DisplayId> SimulatedDisplays::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::uint64_t SimulatedDisplays::presentation_options() const {
  std::lock_guard lock(mutex_);
  return presentation_options_;
}

std::size_t SimulatedDisplays::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

void SimulatedDisplays::reset() {
  std::lock_guard lock(mutex_);
  // Leaves one main screen with id 1 and calls no callbacks.
  screens_ = {{1, "Built-in Retina Display"}};
  mirrored_.clear();
  captured_.clear();
  callbacks_.clear();
  presentation_options_ = 0;
}

SimulatedDisplays& simulated_displays() {
  static SimulatedDisplays instance;
  return instance;
}

Displays& displays() { return simulated_displays(); }

}  // namespace vk::macos_standin
