/*
 * Simulates an assessment session in memory: begin() and end() switch an active flag, and a driver
 * can make a begin fail or interrupt a running session. The flag changes under the session's own
 * lock, and the delegate hears of it afterwards on the calling thread. The newest session is
 * remembered process-wide, so that a driver can find it.
 */
#include "macos-standin/assessment.h"

#include "macos-standin/privacy.h"

#include <utility>

namespace vk::macos_standin {
namespace {

struct Latest {
  std::mutex mutex;
  std::weak_ptr<AssessmentSession> session;
};

Latest& latest() {
  static Latest instance;
  return instance;
}

}  // namespace

std::shared_ptr<AssessmentSession> AssessmentSession::create() {
  auto session = std::make_shared<AssessmentSession>();
  std::lock_guard lock(latest().mutex);
  // Held weakly, so the session's owners decide how long it lives; a newer session replaces an
  // older one here.
  latest().session = session;
  return session;
}

void AssessmentSession::set_delegate(std::shared_ptr<AssessmentSessionDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<AssessmentSessionDelegate> AssessmentSession::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void AssessmentSession::begin() {
  std::optional<NSErrorInfo> failure;
  {
    std::lock_guard lock(mutex_);
    // Taking the failure out makes it count once: after fail_next_begin the first begin() fails,
    // the second succeeds.
    failure = std::exchange(begin_failure_, std::nullopt);
    active_ = !failure;
  }
  // The delegate is called without the session's lock, as it may call back into the session.
  if (const auto heard = delegate()) {
    if (failure) {
      heard->failed_to_begin(*failure);
    } else {
      heard->did_begin();
    }
  }
}

void AssessmentSession::end() {
  {
    std::lock_guard lock(mutex_);
    // An interrupt() has already cleared the flag, so a later end() sends no did_end.
    if (!active_) return;
    active_ = false;
  }
  if (const auto heard = delegate()) heard->did_end();
}

bool AssessmentSession::is_active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void AssessmentSession::fail_next_begin(NSErrorInfo error) {
  std::lock_guard lock(mutex_);
  begin_failure_ = std::move(error);
}

void AssessmentSession::interrupt(const NSErrorInfo& error) {
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    active_ = false;
  }
  if (const auto heard = delegate()) heard->was_interrupted(error);
}

void AssessmentSession::update() {
  if (const auto heard = delegate()) heard->did_update();
}

std::shared_ptr<AssessmentSession> latest_assessment_session() {
  std::lock_guard lock(latest().mutex);
  return latest().session.lock();
}

// Trust is the accessibility grant in the tools' state folder, so it does not depend on a session.
bool is_process_trusted() { return is_granted(Privacy::accessibility); }
void grant_accessibility(bool trusted) { (void)set_granted(Privacy::accessibility, trusted); }

}  // namespace vk::macos_standin
