#pragma once

// The distributed notification centre: observers by notification name, whose blocks run for
// every notification posted under that name (on the posting thread here; the notification's
// contents are not passed on, as the lockdown does not read them).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "macos-standin/workspace.h"

namespace vk::macos_standin {

inline constexpr const char* kScreenIsLocked = "com.apple.screenIsLocked";

class DistributedNotificationCenter {
 public:
  ObserverId add_observer(std::string name, std::function<void()> block);
  void remove_observer(ObserverId id);

  // Driver: posts the notification to every observer of its name.
  void post(const std::string& name);
  // Driver: the screen locks.
  void lock_screen() { post(kScreenIsLocked); }
  std::size_t observers() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<ObserverId, std::pair<std::string, std::function<void()>>> observers_;
  ObserverId next_id_ = 1;
};

DistributedNotificationCenter& distributed_notification_center();

}  // namespace vk::macos_standin
