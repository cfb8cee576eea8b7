#pragma once

// The shared workspace of AppKit as the lockdown uses it: running applications by process id,
// their activation, and the notification that an application was launched. The simulated
// registry starts empty: only applications a test launches exist in it, so nothing can pick an
// unrelated process of this machine as an application to stop.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::macos_standin {

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

// What the lockdown reads of a running application.
struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_identifier;
  ActivationPolicy activation_policy = ActivationPolicy::Regular;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Called on the thread that posts the launch notification.
using LaunchObserver = std::function<void(const RunningApplication&)>;
using ObserverId = std::uint64_t;

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::optional<RunningApplication> running_application(pid_t pid) const = 0;
  // Brings the application to the front; false when there is no such application.
  virtual bool activate(pid_t pid, unsigned options) = 0;
  virtual ObserverId add_launch_observer(LaunchObserver observer) = 0;
  virtual void remove_observer(ObserverId id) = 0;
};

// The in-memory workspace, with its test driver.
class SimulatedWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> running_application(pid_t pid) const override;
  bool activate(pid_t pid, unsigned options) override;
  ObserverId add_launch_observer(LaunchObserver observer) override;
  void remove_observer(ObserverId id) override;

  // Driver: registers the application and posts its launch to every observer, on this thread.
  void launch(const RunningApplication& application);
  // Driver: the application quits (its process is left alone).
  void quit(pid_t pid);
  // Driver: the activations asked for, in order: process id and options.
  std::vector<std::pair<pid_t, unsigned>> activations() const;
  std::size_t observers() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  std::map<pid_t, RunningApplication> applications_;
  std::map<ObserverId, LaunchObserver> observers_;
  ObserverId next_id_ = 1;
  std::vector<std::pair<pid_t, unsigned>> activations_;
};

// The process-wide workspace and its driver.
Workspace& workspace();
SimulatedWorkspace& simulated_workspace();

}  // namespace vk::macos_standin
