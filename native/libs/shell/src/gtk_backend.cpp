// The real back end: GTK 3 windows holding a GtkOverlay, WebKitGTK 4.1 web views inside it.
// This file holds the back end itself: its main loop, the jobs posted to it and the lookups of
// windows and web views.

#include "gtk_backend.h"
#include "gtk_web_context.h"

namespace vk::shell {

void GtkBackend::attach(Host& host) {
  host_ = &host;
  context_ = new_web_context(host.website_data_dirs());
  const std::string& scheme = host.asset_scheme();
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
}

// Its loop's end has already let go of the engine, so whatever thread lets go of the back end
// last does no GTK work here; one whose loop never ran does it now, where it was made. Releases
// still kept then have no main thread left to run on elsewhere: they are let go of unrun.
GtkBackend::~GtkBackend() {
  drop_script_engine_warm_up();
  end_jobs();
  if (is_main_thread()) run_releases();
  release_engine();
}

void GtkBackend::drop_script_engine_warm_up() {
  if (script_engine_warm_up_) g_source_remove(std::exchange(script_engine_warm_up_, 0));
}

// The windows are closed first, while the context their views use is still there.
void GtkBackend::release_engine() {
  std::vector<std::shared_ptr<GtkShellWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  for (const auto& window : windows) (void)window->close();
  windows.clear();
  if (!context_) return;
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(std::exchange(context_, nullptr));
}

// The engine reads a page's files through this loop and makes its script context here when the
// page's bridge greets the application, at the same moment. The first script context a process
// makes on a thread costs that thread tens of milliseconds, the next one or two; made while the
// loop waits for the page's process to start, it holds up none of the page's files.
void GtkBackend::warm_up_script_engine() {
  if (std::exchange(script_engine_warm_up_asked_, true)) return;
  script_engine_warm_up_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        static_cast<GtkBackend*>(data)->script_engine_warm_up_ = 0;
        g_object_unref(jsc_context_new());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::shared_ptr<GtkWebview> GtkBackend::find(WebKitWebView* view) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    for (const auto& webview : window->webviews())
      if (auto* gtk = static_cast<GtkWebview*>(webview.get()); gtk->view() == view)
        return std::static_pointer_cast<GtkWebview>(webview);
  return nullptr;
}

std::shared_ptr<GtkWebview> GtkBackend::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    for (const auto& webview : window->webviews())
      if (webview->label() == label) return std::static_pointer_cast<GtkWebview>(webview);
  return nullptr;
}

std::expected<std::shared_ptr<Window>, Error> GtkBackend::create_window(const WindowConfig& config) {
  if (!context_) return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  auto window = std::make_shared<GtkShellWindow>(*this, config);
  window->create();
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

bool GtkBackend::post(std::function<void()> job) {
  std::lock_guard lock(jobs_->mutex);
  if (jobs_->ended) return false;
  enqueue_locked(jobs_->queue, std::move(job));
  return true;
}

void GtkBackend::release_on_main_thread(std::function<void()> release) {
  if (is_main_thread()) {
    release();
    return;
  }
  std::lock_guard lock(jobs_->mutex);
  if (jobs_->ended) {
    jobs_->releases.push_back(std::move(release));  // for the main thread's last turn
  } else {
    enqueue_locked(jobs_->releases, std::move(release));
  }
}

void GtkBackend::enqueue_locked(std::deque<std::function<void()>>& into, std::function<void()> job) {
  into.push_back(std::move(job));
  if (jobs_->scheduled) return;
  jobs_->scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_next_job, new std::shared_ptr<Jobs>(jobs_),
                  [](gpointer jobs) { delete static_cast<std::shared_ptr<Jobs>*>(jobs); });
}

// One job per dispatch, so that the loop's other sources (and its end) come between jobs.
gboolean GtkBackend::run_next_job(gpointer data) {
  Jobs& jobs = **static_cast<std::shared_ptr<Jobs>*>(data);
  std::function<void()> job;
  {
    std::lock_guard lock(jobs.mutex);
    auto& next = jobs.releases.empty() ? jobs.queue : jobs.releases;
    if (jobs.ended || next.empty()) {
      jobs.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    job = std::move(next.front());
    next.pop_front();
  }
  job();
  job = nullptr;  // what it holds goes before the next job runs
  std::lock_guard lock(jobs.mutex);
  if (!jobs.ended && !(jobs.queue.empty() && jobs.releases.empty())) return G_SOURCE_CONTINUE;
  jobs.scheduled = false;
  return G_SOURCE_REMOVE;
}

void GtkBackend::end_jobs() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_->mutex);
    jobs_->ended = true;
    dropped.swap(jobs_->queue);
  }
  // Dropped outside the lock: what a job holds may post again, which now fails.
}

// Releases may let go of what holds more of them: until none is left.
void GtkBackend::run_releases() {
  for (;;) {
    std::deque<std::function<void()>> releases;
    {
      std::lock_guard lock(jobs_->mutex);
      releases.swap(jobs_->releases);
    }
    if (releases.empty()) return;
    for (auto& release : releases) release();
  }
}

void GtkBackend::application_ended() {
  if (is_main_thread()) run_releases();
}

int GtkBackend::run(std::function<void()> started) {
  if (!quit_requested_) {
    post(std::move(started));
    gtk_main();
  }
  // Jobs still queued are dropped unrun, which fails their waiters, and so is a warm-up still
  // waiting: there is no page left to make it for. The windows and the web engine go here, on the
  // main thread, whoever holds the back end or its windows afterwards; what the runtime's threads
  // let go of from now on is released once the application has ended.
  drop_script_engine_warm_up();
  end_jobs();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  run_releases();
  release_engine();
  return exit_code_;
}

void GtkBackend::quit(int code) {
  if (quit_requested_.exchange(true)) return;
  exit_code_ = code;
  auto stop = [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (is_main_thread()) {
    stop();
  } else {
    post(stop);
  }
}

void GtkBackend::window_closed() {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows_)
    if (!window->is_closed()) return;
  // Posted: the host may look windows up, and this runs inside GTK's destroy handling.
  post([this] { host_->last_window_closed(); });
}

std::expected<std::shared_ptr<Backend>, Error> make_gtk_backend() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{ErrorCode::Unavailable, "cannot open a display"});
  warm_up_web_engine();
  return std::make_shared<GtkBackend>();
}

}  // namespace vk::shell
