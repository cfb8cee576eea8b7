/*
 * Keeps a mutex-guarded map from id to a notification name and callback, and runs the matching
 * callbacks one after another on the thread that posts.
 */
#include "macos-standin/notifications.h"

#include <vector>

namespace vk::macos_standin {

ObserverId DistributedNotificationCenter::add_observer(std::string name, std::function<void()> block) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  observers_.emplace(id, std::pair{std::move(name), std::move(block)});
  return id;
}

void DistributedNotificationCenter::remove_observer(ObserverId id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void DistributedNotificationCenter::post(const std::string& name) {
  // Matching callbacks are copied under the lock and run after it is released, so a callback may
  // add or remove observers or post again. One that is removed after the copy still runs for this
  // post.
  std::vector<std::function<void()>> blocks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_) {
      if (observer.first == name) blocks.push_back(observer.second);
    }
  }
  for (const auto& block : blocks) block();
}

std::size_t DistributedNotificationCenter::observers() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

void DistributedNotificationCenter::reset() {
  std::lock_guard lock(mutex_);
  observers_.clear();
}

DistributedNotificationCenter& distributed_notification_center() {
  static DistributedNotificationCenter instance;
  return instance;
}

}  // namespace vk::macos_standin
