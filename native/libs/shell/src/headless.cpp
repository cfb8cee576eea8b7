// The headless back end: windows and web views kept as records, its main thread's job queue,
// injected failures and the calls that tests send as a page would.

#include "shell/headless.h"

namespace vk::shell {
namespace {

// Operations with an error code of their own are listed; a failure injected for another one, such
// as SetTitle, reports Unavailable.
ErrorCode code_of(HeadlessOp op) {
  switch (op) {
    case HeadlessOp::CreateWindow: return ErrorCode::WindowCreation;
    case HeadlessOp::InnerSize: return ErrorCode::SizeRetrieval;
    case HeadlessOp::ScaleFactor: return ErrorCode::ScaleFactorRetrieval;
    case HeadlessOp::Monitors: return ErrorCode::MonitorRetrieval;
    case HeadlessOp::AddChild: return ErrorCode::ChildAddition;
    default: return ErrorCode::Unavailable;
  }
}

// Carries the host's answer back to the PendingAnswer that invoke returned. It shares ownership of
// that object, so an answer can be stored even after the caller has let go of it; the back end is
// held by reference and must outlive the reply.
class HeadlessReply : public Reply {
 public:
  HeadlessReply(HeadlessBackend& backend, std::shared_ptr<PendingAnswer> pending,
                std::function<void(PendingAnswer&, const Answer&)> store)
      : backend_(backend), pending_(std::move(pending)), store_(std::move(store)) {}

  // Answers reach the page on the main thread, as with the real back end.
  void send(const Answer& answer) override {
    // The job has its own copies of everything, as the reply may be gone by the time it runs.
    auto deliver = [pending = pending_, store = store_, answer] { store(*pending, answer); };
    // Once the loop has ended, post refuses the job and the answer is stored on the calling thread
    // instead, so a waiter still gets it. post is given a copy, which leaves deliver callable
    // after a refusal.
    if (backend_.is_main_thread() || !backend_.post(deliver)) deliver();
  }

 private:
  HeadlessBackend& backend_;
  std::shared_ptr<PendingAnswer> pending_;
  std::function<void(PendingAnswer&, const Answer&)> store_;
};

}  // namespace

bool PendingAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

std::optional<Answer> PendingAnswer::get() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// The constructing thread counts as the main thread from here on, so run and the pump methods
// belong on that thread.
HeadlessBackend::HeadlessBackend() : main_thread_(std::this_thread::get_id()) {}

// Keeps a plain pointer, so the host must outlive its use here. Attach it before the first invoke
// or the closing of the last window, which both go through it.
void HeadlessBackend::attach(Host& host) { host_ = &host; }

std::expected<std::shared_ptr<Window>, Error> HeadlessBackend::create_window(const WindowConfig& config) {
  // Asked before the lock is taken, because failure() locks the same mutex, which is not
  // recursive.
  if (auto failed = failure(HeadlessOp::CreateWindow)) return std::unexpected(*failed);
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<HeadlessWindow>(*this, config, scale_factor_);
  windows_.push_back(window);
  return window;
}

bool HeadlessBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Refuses jobs once end_jobs has run, and the caller learns it from the false. Jobs posted before
// run() starts are kept and run later.
bool HeadlessBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

// Calls started without the lock, so it may post jobs or even quit. If it quits, the loop is not
// entered and the queued jobs are dropped by end_jobs.
int HeadlessBackend::run(std::function<void()> started) {
  started();
  int code = 0;
  {
    std::unique_lock lock(mutex_);
    while (!exit_code_) {
      wake_.wait(lock, [&] { return exit_code_ || !jobs_.empty(); });
      // Drains the queue before the exit code is looked at again. With three jobs queued of which
      // the first calls quit(3), the other two still run and then run returns 3.
      run_queued_jobs(lock);
    }
    code = *exit_code_;
  }
  end_jobs();
  return code;
}

void HeadlessBackend::end_jobs() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  // Set under the lock that post takes for its check, so no job can slip into the queue after the
  // swap.
  loop_ended_ = true;
  // Dropped unrun, which fails their waiters; outside the lock (declared first, it goes last), as
  // what a job holds may post.
  dropped.swap(jobs_);
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(1) followed by quit(2) ends the loop with 1.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

// The failure stays in force for each later call of the operation until clear_failure; a second
// fail for the same one replaces the detail.
void HeadlessBackend::fail(HeadlessOp op, std::string detail) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(detail);
}

void HeadlessBackend::clear_failure(HeadlessOp op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

std::optional<Error> HeadlessBackend::failure(HeadlessOp op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{code_of(op), it->second};
}

// Windows copy the factor when they are created, so those already open keep theirs.
void HeadlessBackend::set_scale_factor(double factor) {
  std::lock_guard lock(mutex_);
  scale_factor_ = factor;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_monitor_ = primary;
}

std::vector<Monitor> HeadlessBackend::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessBackend::primary() const {
  std::lock_guard lock(mutex_);
  // The index is checked when read, not when set: index 2 in a list of two monitors gives no
  // primary monitor.
  if (!primary_monitor_ || *primary_monitor_ >= monitors_.size()) return std::nullopt;
  return monitors_[*primary_monitor_];
}

// Skips closed windows, so a label used again finds the window that is open now.
std::shared_ptr<HeadlessWindow> HeadlessBackend::headless_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (window->label() == label && !window->is_closed()) return window;
  return nullptr;
}

std::shared_ptr<HeadlessWebview> HeadlessBackend::headless_webview(std::string_view label) const {
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the search below takes the windows' own locks without holding this one.
    windows = windows_;
  }
  for (const auto& window : windows)
    if (auto webview = window->headless_webview(label)) return webview;
  return nullptr;
}

// Called by a window that has just marked itself closed. The host hears of it only when no window
// is open, and with no lock held, so it may call back into the back end.
void HeadlessBackend::notify_last_window_closed() {
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  for (const auto& window : windows)
    if (!window->is_closed()) return;
  host_->last_window_closed();
}

// Returns at once with an object that fills in later. On the main thread the host is called before
// this returns; from another thread the call is queued. An unknown label is answered here, without
// the host.
std::shared_ptr<PendingAnswer> HeadlessBackend::invoke(std::string_view webview_label, std::string command,
                                                       Payload payload, Frame frame) {
  auto pending = std::make_shared<PendingAnswer>();
  auto store = [](PendingAnswer& target, const Answer& answer) {
    std::lock_guard lock(target.mutex_);
    // The first answer stands, and later ones are ignored.
    if (!target.answer_) target.answer_ = answer;
  };
  auto webview = headless_webview(webview_label);
  if (!webview) {
    store(*pending, std::unexpected(Error{ErrorCode::WebviewNotFound, std::string(webview_label)}.message()));
    return pending;
  }
  IncomingInvoke message{std::move(command), std::move(payload), std::make_shared<HeadlessReply>(*this, pending, store),
                         std::nullopt};
  // Taken at the time of sending and for the main frame alone. A message sent from generation 1
  // but dispatched after the page moved to generation 2 reaches the host without a document.
  if (frame == Frame::Main) message.document = webview->document();
  auto dispatch = [this, webview, message = std::move(message)]() mutable {
    // The key of a document is dead once another page has replaced it.
    if (message.document && message.document->page_generation != webview->page_generation()) message.document.reset();
    host_->invoke(webview, std::move(message));
  };
  if (is_main_thread()) {
    dispatch();
  } else {
    post(std::move(dispatch));
  }
  return pending;
}

void HeadlessBackend::pump() {
  std::unique_lock lock(mutex_);
  run_queued_jobs(lock);
}

// Runs every queued job in order, without holding the lock while a job runs (jobs may queue more).
void HeadlessBackend::run_queued_jobs(std::unique_lock<std::mutex>& lock) {
  while (!jobs_.empty()) {
    // Taken off the queue before the lock is released, as the job may post and so change the
    // queue.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

// Runs the queue and asks done at least once, even with a limit of zero. done is called without
// the lock, so it may use the back end.
bool HeadlessBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake for new jobs; the short slice also notices answers stored without a job.
    wake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                     [&] { return !jobs_.empty(); });
  }
}

std::optional<Answer> HeadlessBackend::wait(const std::shared_ptr<PendingAnswer>& answer,
                                            std::chrono::milliseconds limit) {
  // The result can be ignored: get() gives an empty optional if no answer came, and still finds
  // one that was stored at the last moment.
  pump_until([&] { return answer->ready(); }, limit);
  return answer->get();
}

std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace vk::shell
