/*
 * Simulates a set of running applications with launch notices and a log of activation requests.
 * Launch and quit change the set, and launch then tells the observers on the calling thread. One
 * mutex guards all of this state, and both accessors at the end return the same object.
 */
#include "macos-standin/workspace.h"

namespace vk::macos_standin {

std::optional<RunningApplication> SimulatedWorkspace::running_application(pid_t pid) const {
  std::lock_guard lock(mutex_);
  const auto found = applications_.find(pid);
  if (found == applications_.end()) return std::nullopt;
  return found->second;
}

bool SimulatedWorkspace::activate(pid_t pid, unsigned options) {
  std::lock_guard lock(mutex_);
  // Requests for an unknown pid are refused and not logged.
  if (!applications_.contains(pid)) return false;
  activations_.emplace_back(pid, options);
  return true;
}

ObserverId SimulatedWorkspace::add_launch_observer(LaunchObserver observer) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void SimulatedWorkspace::remove_observer(ObserverId id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void SimulatedWorkspace::launch(const RunningApplication& application) {
  std::vector<LaunchObserver> observers;
  {
    std::lock_guard lock(mutex_);
    // Stored before the observers run, so that they can look the application up. A pid that is
    // already present has its entry replaced.
    applications_[application.pid] = application;
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  // Outside the lock: an observer reads the workspace itself.
  for (const auto& observer : observers) observer(application);
}

// Observers are not told, and earlier activations of the pid stay in the log.
void SimulatedWorkspace::quit(pid_t pid) {
  std::lock_guard lock(mutex_);
  applications_.erase(pid);
}

std::vector<std::pair<pid_t, unsigned>> SimulatedWorkspace::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

std::size_t SimulatedWorkspace::observers() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

// next_id_ keeps counting, so an id from before the reset cannot remove an observer added later.
void SimulatedWorkspace::reset() {
  std::lock_guard lock(mutex_);
  applications_.clear();
  observers_.clear();
  activations_.clear();
}

SimulatedWorkspace& simulated_workspace() {
  static SimulatedWorkspace instance;
  return instance;
}

Workspace& workspace() { return simulated_workspace(); }

}  // namespace vk::macos_standin
