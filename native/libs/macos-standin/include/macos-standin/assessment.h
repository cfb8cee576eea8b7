#pragma once

// Automatic assessment configuration: a session made with a default configuration, begun and
// ended by the program, whose delegate hears what happened. The simulated session begins at once
// unless the driver makes it fail; the driver can also interrupt it or send an update.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vk::macos_standin {

// What the lockdown reads of an NSError.
struct NSErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  std::string localized_description;
};

class AssessmentSessionDelegate {
 public:
  virtual ~AssessmentSessionDelegate() = default;
  virtual void did_begin() = 0;
  virtual void failed_to_begin(const NSErrorInfo& error) = 0;
  virtual void was_interrupted(const NSErrorInfo& error) = 0;
  virtual void did_end() = 0;
  virtual void did_update() = 0;
};

class AssessmentSession {
 public:
  // A session with a default configuration; the driver reaches the newest one.
  static std::shared_ptr<AssessmentSession> create();

  void set_delegate(std::shared_ptr<AssessmentSessionDelegate> delegate);
  // Calls the delegate on the calling thread: did_begin, or failed_to_begin when the driver says.
  void begin();
  // Ends an active session (did_end); nothing for one that is not active.
  void end();
  bool is_active() const;

  // Driver: the next begin() fails with the error.
  void fail_next_begin(NSErrorInfo error);
  // Driver: the system interrupts the active session.
  void interrupt(const NSErrorInfo& error);
  void update();

 private:
  std::shared_ptr<AssessmentSessionDelegate> delegate() const;

  mutable std::mutex mutex_;
  std::shared_ptr<AssessmentSessionDelegate> delegate_;
  bool active_ = false;
  std::optional<NSErrorInfo> begin_failure_;
};

// Driver: the session made last, if any.
std::shared_ptr<AssessmentSession> latest_assessment_session();

// ApplicationServices' AXIsProcessTrusted: whether the accessibility permission is granted in the
// tools' state folder (privacy.h); the driver grants or withdraws it there as the settings window does.
bool is_process_trusted();
void grant_accessibility(bool trusted);

}  // namespace vk::macos_standin
