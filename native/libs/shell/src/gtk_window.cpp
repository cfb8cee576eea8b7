// The GTK back end's windows: a GtkWindow holding a GtkOverlay that the web views are laid on.

#include "gtk_backend.h"

namespace vk::shell {

// Calls GTK directly, so it has to run on the main thread; the methods below hop there themselves.
// The handlers are connected before the window is shown, because showing it realizes it and
// on_realize must already be in place. No web view exists yet: add_child lays them on the overlay
// later.
void GtkShellWindow::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config_.inner_size.width),
                              static_cast<int>(config_.inner_size.height));
  // The hint mask names the minimum size alone, so GTK ignores the other zeroed fields of the
  // geometry.
  if (config_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_inner_size->width);
    hints.min_height = static_cast<int>(config_.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.icon) {
    const auto& icon = *config_.icon;
    // g_bytes_new copies the pixels, so the pixbuf does not lean on the config's buffer. A row is
    // width * 4 bytes, one each for red, green, blue and alpha: an icon 32 pixels wide has rows of
    // 128 bytes.
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    // The window takes its own reference to the pixbuf, so both local references are dropped right
    // after.
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  // The handlers get this as a bare pointer that keeps nothing alive. That is why on_destroy and
  // the destructor disconnect everything registered with it.
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  gtk_widget_show_all(window_);
}

// A window still open when the back end goes is destroyed with it, web views and all: their
// pages load nothing more, and GTK and the engine keep no handler of objects that are gone.
GtkShellWindow::~GtkShellWindow() {
  // Nothing is left to destroy once on_destroy has run, or when create was not called.
  if (closed_ || !window_) return;
  // Disconnected before the destroy below, which would otherwise run on_destroy on an object
  // already in its destructor and report the window as closed to the back end.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(overlay_, this);
  gtk_widget_destroy(window_);
}

// Asks GTK on the main thread and hands the answer back to the caller's thread. The job holds a
// shared pointer, so the window object outlives its wait in the queue.
std::expected<std::string, Error> GtkShellWindow::title() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto title = call_on_main_thread(backend_, [self]() -> std::expected<std::string, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, self->label()});
    // GTK owns this text and gives null for a window without a title, so it is copied into a
    // string before the job returns.
    const gchar* text = gtk_window_get_title(GTK_WINDOW(self->window_));
    return std::string(text ? text : "");
  });
  // There are two layers of results: the outer error comes from call_on_main_thread itself, the
  // inner one from the job, such as WindowNotFound. The getters below unwrap theirs the same way.
  return title ? *title : std::unexpected(title.error());
}

// Off the main thread, success means that the change is queued, not that it has been made. closed_
// is tested here to give the caller an error, and again in the job, as the window may close while
// the job waits.
std::expected<void, Error> GtkShellWindow::set_title(const std::string& title) {
  if (closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, label()});
  auto self = shared_from_this();
  auto job = [self, title] {
    if (!self->closed_) gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(job)) {
    // A refused post means the job will not run, so the caller is told instead of being left with
    // a silent loss.
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

// Gives the size in physical pixels, while GTK counts in logical ones: a window of 800 by 600 at
// scale 2 is reported as 1600 by 1200.
std::expected<Size, Error> GtkShellWindow::inner_size() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto size = call_on_main_thread(backend_, [self]() -> std::expected<Size, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::SizeRetrieval, "the window is closed"});
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
    int scale = gtk_widget_get_scale_factor(self->window_);
    return Size{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
  return size ? *size : std::unexpected(size.error());
}

std::expected<double, Error> GtkShellWindow::scale_factor() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto scale = call_on_main_thread(backend_, [self]() -> std::expected<double, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::ScaleFactorRetrieval, "the window is closed"});
    // GTK's scale factor is a whole number, so the result is 1.0 or 2.0 and not a fraction such as
    // 1.5.
    return static_cast<double>(gtk_widget_get_scale_factor(self->window_));
  });
  return scale ? *scale : std::unexpected(scale.error());
}

namespace {

// Turns GDK's logical geometry into physical pixels with the monitor's own scale, not the
// window's. An area at x 1920 that is 1280 wide, at scale 2, becomes position 3840 and width 2560.
// A monitor without a model name gets an empty one.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model ? model : "", Position{area.x * scale, area.y * scale},
                 Size{static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
                 static_cast<double>(scale)};
}

}  // namespace

std::expected<std::vector<Monitor>, Error> GtkShellWindow::available_monitors() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto monitors = call_on_main_thread(backend_, [self]() -> std::expected<std::vector<Monitor>, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::MonitorRetrieval, "the window is closed"});
    GdkDisplay* display = gtk_widget_get_display(self->window_);
    std::vector<Monitor> list;
    // The lookup may give null for an index, and such an entry is skipped, so the list can be
    // shorter than n.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) list.push_back(monitor_of(monitor));
    return list;
  });
  return monitors ? *monitors : std::unexpected(monitors.error());
}

std::expected<std::optional<Monitor>, Error> GtkShellWindow::primary_monitor() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto primary = call_on_main_thread(backend_, [self]() -> std::expected<std::optional<Monitor>, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::MonitorRetrieval, "the window is closed"});
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(self->window_));
    // A display without a primary monitor is a normal answer, an empty optional, and not an error.
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  });
  return primary ? *primary : std::unexpected(primary.error());
}

// Records the flag first and applies it in a job that reads the whole set afresh. When several
// changes are queued, each job therefore applies the newest state, not the one from when it was
// posted.
std::expected<void, Error> GtkShellWindow::set_flag(WindowFlag flag, bool on) {
  if (closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, label()});
  {
    std::lock_guard lock(mutex_);
    flags_[flag] = on;
  }
  auto self = shared_from_this();
  auto job = [self] {
    if (!self->closed_) self->apply_flags();
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(job)) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

// Applies the whole set whichever flag changed. It works on a copy, so that no GTK call is made
// under the mutex: on_delete and on_state lock the same one, and a handler run from within such a
// call would deadlock.
void GtkShellWindow::apply_flags() {
  WindowFlags flags;
  {
    std::lock_guard lock(mutex_);
    flags = flags_;
  }
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_deletable(window, flags.closable);
  gtk_window_set_keep_above(window, flags.always_on_top);
  if (flags.fullscreen) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
  // There is no GdkWindow until the widget is realized. Flags set earlier are not lost, as
  // on_realize calls this method again.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    // The call below replaces the whole set of functions, so it is built up from scratch. With
    // closable and minimizable on and maximizable off, it holds resize, move, close and minimize.
    int functions = GDK_FUNC_RESIZE | GDK_FUNC_MOVE;
    if (flags.closable) functions |= GDK_FUNC_CLOSE;
    if (flags.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (flags.minimizable) functions |= GDK_FUNC_MINIMIZE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

// Closing a closed window succeeds and does nothing. gtk_widget_destroy sends no delete-event, so
// a window that is not closable for the user still closes here; on_destroy then does the
// bookkeeping.
std::expected<void, Error> GtkShellWindow::close() {
  if (closed_) return {};
  auto self = shared_from_this();
  auto job = [self] {
    if (!self->closed_) gtk_widget_destroy(self->window_);
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(job)) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

// Gives a snapshot made under the lock. Closed web views are left out even while the list still
// holds them.
std::vector<std::shared_ptr<Webview>> GtkShellWindow::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Webview>> open;
  for (const auto& webview : webviews_)
    if (!webview->is_closed()) open.push_back(webview);
  return open;
}

// Matches by address, not by label, so a newer web view that reuses the label stays in the list.
void GtkShellWindow::forget(const GtkWebview& webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(webviews_, [&](const auto& held) { return held.get() == &webview; });
}

// Checks, builds and registers the web view in a single main-thread job, so two callers adding the
// same label cannot both pass the check between each other's steps.
std::expected<std::shared_ptr<Webview>, Error> GtkShellWindow::add_child(WebviewConfig config, Position position,
                                                                         Size size) {
  auto self = shared_from_this();
  auto added = call_on_main_thread(
      backend_,
      [self, config = std::move(config), position, size]() mutable -> std::expected<std::shared_ptr<Webview>, Error> {
        if (self->closed_) return std::unexpected(Error{ErrorCode::ChildAddition, "the window is closed"});
        if (self->backend_.find(config.label))
          return std::unexpected(Error{ErrorCode::ChildAddition, "a webview with label " + config.label + " exists"});
        // Worked out before config is moved into the web view further down.
        std::string target = start_url(config.url, self->backend_.host().asset_scheme());
        // While the web view is built and the engine starts its process, the page's first files
        // are made ready.
        self->backend_.host().prefetch(config.url);
        auto webview = std::make_shared<GtkWebview>(self->backend_, self, self->label(), std::move(config),
                                                    gtk_widget_get_scale_factor(self->window_));
        GtkWidget* widget = webview->create(self->backend_.context(), self->backend_.host().bootstrap_script(*webview));
        // Placed before the widget joins the overlay, since on_child_position asks for the
        // placement when the overlay lays out its children.
        webview->place(position, size);
        {
          // Only the list needs the lock, as webviews() may read it from another thread.
          std::lock_guard lock(self->mutex_);
          self->webviews_.push_back(webview);
        }
        webview->load(target);
        self->backend_.warm_up_script_engine();
        // Put on screen by the web view itself, once its first page has arrived.
        gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), widget);
        return webview;
      });
  return added ? *added : std::unexpected(added.error());
}

// Answers the overlay's question of where a child goes. FALSE leaves the child to GTK's default
// layout, for a widget that is no web view, is unknown to the back end or has no placement; TRUE
// says that the rectangle has been filled in.
gboolean GtkShellWindow::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
  if (!WEBKIT_IS_WEB_VIEW(child)) return FALSE;
  const auto webview = static_cast<GtkShellWindow*>(data)->backend_.find(WEBKIT_WEB_VIEW(child));
  const auto placed = webview ? webview->placement() : std::nullopt;
  if (!placed) return FALSE;
  *allocation = *placed;
  return TRUE;
}

// Runs when the user or the window manager asks to close. TRUE stops the request there; FALSE lets
// GTK destroy the window, which leads to on_destroy.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  std::lock_guard lock(self->mutex_);
  return self->flags_.closable ? FALSE : TRUE;
}

// closed_ is set first, so that jobs still queued leave the dying widgets alone. The back end is
// told last, when the window already reads as closed.
void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->closed_ = true;
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_signal_handlers_disconnect_by_data(self->overlay_, self);
  self->backend_.window_closed();
}

// The window manager can change full screen on its own, so the flag is written back. Otherwise the
// next apply_flags, say for always_on_top, would put a window back into the full screen that the
// user had just left.
gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    std::lock_guard lock(self->mutex_);
    self->flags_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  // FALSE lets GTK's other handlers see the event as well.
  return FALSE;
}

void GtkShellWindow::on_realize(GtkWidget*, gpointer data) { static_cast<GtkShellWindow*>(data)->apply_flags(); }

}  // namespace vk::shell
