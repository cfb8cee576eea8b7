// The real back end: GTK 3 windows holding a GtkOverlay, WebKitGTK 4.1 web views inside it.
// Every GTK and WebKit call happens on the main thread; calls from other threads are posted
// there and, where they answer something, waited for.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "gtk_media.h"
#include "gtk_web_context.h"
#include "tracing/tracing.h"
#include "shell/app.h"
#include "shell/backend.h"

namespace vk::shell {
namespace {

std::function<void(const Webview&, const std::string&)>& load_failure_observer() {
  static std::function<void(const Webview&, const std::string&)> observer;
  return observer;
}

std::string to_string_and_free(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A fresh random key in hex: the bridge of a web view's main frame sends it with every call. The
// message handler answers every frame of the page, and only the key tells the main frame's calls
// from those of a frame inside it.
std::string new_bridge_key() {
  if (sodium_init() < 0) fatal("libsodium is unusable: no key for the page bridge");
  constexpr std::size_t size = 16;
  std::array<unsigned char, size> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::array<char, 2 * size + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return hex.data();
}

// The bootstrap for the main frame only, with the key in a scope of its own where no page script
// and no other frame can read it.
std::string main_frame_script(const std::string& bootstrap, const std::string& key) {
  return fmt::format("(() => {{\nconst __VK_BRIDGE_KEY__ = \"{}\";\n{}\n}})();", key, bootstrap);
}

class GtkBackend;
class GtkShellWindow;

class GtkWebview : public Webview, public std::enable_shared_from_this<GtkWebview> {
 public:
  GtkWebview(GtkBackend& backend, std::weak_ptr<GtkShellWindow> window, std::string window_label,
             WebviewConfig config, int scale)
      : backend_(backend),
        window_(std::move(window)),
        window_label_(std::move(window_label)),
        config_(std::move(config)),
        scale_(scale) {}

  // Builds the widget (main thread).
  GtkWidget* create(WebKitWebContext* context, const std::string& bootstrap);
  void place(Position position, Size size);
  const WebviewConfig& config() const { return config_; }
  WebKitWebView* view() const { return view_; }

  const std::string& label() const override { return config_.label; }
  std::string window_label() const override { return window_label_; }
  std::expected<void, Error> show() override {
    return act([](GtkWebview& self) { gtk_widget_show(GTK_WIDGET(self.view_)); });
  }
  std::expected<void, Error> hide() override {
    return act([](GtkWebview& self) { gtk_widget_hide(GTK_WIDGET(self.view_)); });
  }
  std::expected<void, Error> close() override;
  bool is_closed() const override { return closed_; }
  std::expected<void, Error> set_position(Position position) override {
    return act([position](GtkWebview& self) { self.place(position, self.size_); });
  }
  std::expected<void, Error> set_size(Size size) override {
    return act([size](GtkWebview& self) { self.place(self.position_, size); });
  }
  std::expected<void, Error> navigate(const std::string& url) override {
    return act([url](GtkWebview& self) { webkit_web_view_load_uri(self.view_, url.c_str()); });
  }
  std::expected<void, Error> reload() override {
    return act([](GtkWebview& self) { webkit_web_view_reload(self.view_); });
  }
  std::expected<std::string, Error> url() const override;
  std::expected<void, Error> evaluate_javascript(const std::string& script) override {
    return act([script](GtkWebview& self) {
      webkit_web_view_evaluate_javascript(self.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::expected<void, Error> deliver(const PageMessage& message) override;
  std::uint64_t page_generation() const override { return generation_; }

 private:
  // Runs `op` on the main thread without waiting; fails when the web view is closed.
  template <class Op>
  std::expected<void, Error> act(Op op);

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
  static gboolean on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  std::weak_ptr<GtkShellWindow> window_;
  std::string window_label_;
  WebviewConfig config_;
  int scale_;
  WebKitWebView* view_ = nullptr;  // this object's reference, dropped when the widget is destroyed
  Position position_;
  Size size_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> generation_{0};
  bool load_failed_ = false;
  const std::string bridge_key_ = new_bridge_key();
};

class GtkShellWindow : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkBackend& backend, WindowConfig config) : backend_(backend), config_(std::move(config)) {}

  void create();  // main thread

  const std::string& label() const override { return config_.label; }
  std::expected<std::string, Error> title() const override;
  std::expected<void, Error> set_title(const std::string& title) override;
  std::expected<Size, Error> inner_size() const override;
  std::expected<double, Error> scale_factor() const override;
  std::expected<std::vector<Monitor>, Error> available_monitors() const override;
  std::expected<std::optional<Monitor>, Error> primary_monitor() const override;
  std::expected<void, Error> set_closable(bool on) override { return set_flag(&WindowFlags::closable, on); }
  std::expected<void, Error> set_maximizable(bool on) override { return set_flag(&WindowFlags::maximizable, on); }
  std::expected<void, Error> set_minimizable(bool on) override { return set_flag(&WindowFlags::minimizable, on); }
  std::expected<void, Error> set_fullscreen(bool on) override { return set_flag(&WindowFlags::fullscreen, on); }
  std::expected<void, Error> set_always_on_top(bool on) override { return set_flag(&WindowFlags::always_on_top, on); }
  std::expected<bool, Error> is_closable() const override { return flag(&WindowFlags::closable); }
  std::expected<bool, Error> is_maximizable() const override { return flag(&WindowFlags::maximizable); }
  std::expected<bool, Error> is_minimizable() const override { return flag(&WindowFlags::minimizable); }
  std::expected<bool, Error> is_fullscreen() const override { return flag(&WindowFlags::fullscreen); }
  std::expected<bool, Error> is_always_on_top() const override { return flag(&WindowFlags::always_on_top); }
  std::expected<void, Error> close() override;
  bool is_closed() const override { return closed_; }
  std::vector<std::shared_ptr<Webview>> webviews() const override;
  std::expected<std::shared_ptr<Webview>, Error> add_child(WebviewConfig config, Position position,
                                                          Size size) override;

  GtkWidget* widget() const { return window_; }
  // Lets go of a web view whose widget has been destroyed.
  void forget(const GtkWebview& webview);

 private:
  std::expected<void, Error> set_flag(bool WindowFlags::*flag, bool on);
  std::expected<bool, Error> flag(bool WindowFlags::*flag) const {
    std::lock_guard lock(mutex_);
    return flags_.*flag;
  }
  void apply_flags();  // main thread
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);

  GtkBackend& backend_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  WindowFlags flags_;
  std::vector<std::shared_ptr<GtkWebview>> webviews_;
};

class GtkBackend : public Backend {
 public:
  GtkBackend() : main_thread_(std::this_thread::get_id()) {}

  void attach(Host& host) override;
  std::expected<std::shared_ptr<Window>, Error> create_window(const WindowConfig& config) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post(std::function<void()> job) override;
  int run(std::function<void()> started) override;
  void quit(int code) override;

  Host& host() const { return *host_; }
  WebKitWebContext* context() const { return context_; }
  void window_closed();
  std::shared_ptr<GtkWebview> find(WebKitWebView* view) const;
  std::shared_ptr<GtkWebview> find(std::string_view label) const;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

  std::thread::id main_thread_;
  Host* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::atomic<bool> loop_ended_{false};
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GtkShellWindow>> windows_;
};

// ---- answers ----

class GtkReply : public Reply {
 public:
  GtkReply(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
      : handle_(std::make_shared<Handle>(backend, reply, context)) {}

  void send(const Answer& answer) override {
    Json envelope = answer ? Json{{"ok", *answer}} : Json{{"err", answer.error()}};
    auto text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto deliver = [handle = handle_, text] {
      JSCValue* value = jsc_value_new_string(handle->context, text.c_str());
      webkit_script_message_reply_return_value(handle->reply, value);
      g_object_unref(value);
    };
    if (handle_->backend.is_main_thread()) {
      deliver();
    } else {
      handle_->backend.post(deliver);
    }
  }

 private:
  // The engine's reply and its script context, released on the main thread once neither this
  // reply nor a queued answer needs them.
  struct Handle {
    Handle(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
        : backend(backend), reply(webkit_script_message_reply_ref(reply)), context(JSC_CONTEXT(g_object_ref(context))) {}
    ~Handle() {
      auto release = [reply = reply, context = context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      };
      if (backend.is_main_thread() || !backend.post(release)) release();
    }
    GtkBackend& backend;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::shared_ptr<Handle> handle_;
};

// ---- web view ----

template <class Op>
std::expected<void, Error> GtkWebview::act(Op op) {
  if (closed_) return std::unexpected(Error{ErrorCode::WebviewClosed, {}});
  auto job = [self = shared_from_this(), op = std::move(op)]() mutable {
    if (!self->closed_) op(*self);
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(std::move(job))) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

GtkWidget* GtkWebview::create(WebKitWebContext* context, const std::string& bootstrap) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(main_frame_script(bootstrap, bridge_key_));
  for (const auto& source : config_.page_scripts) add_script(source);
  g_signal_connect(content, "script-message-with-reply-received::vk", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vk", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  if (has_test_trust_anchor())
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
  enable_media_stream(view_);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
  return GTK_WIDGET(view_);
}

void GtkWebview::place(Position position, Size size) {
  position_ = position;
  size_ = size;
  GtkWidget* widget = GTK_WIDGET(view_);
  if (config_.auto_resize) {
    gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    return;
  }
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_widget_set_margin_start(widget, position.x / scale_);
  gtk_widget_set_margin_top(widget, position.y / scale_);
  gtk_widget_set_size_request(widget, static_cast<int>(size.width) / scale_, static_cast<int>(size.height) / scale_);
}

std::expected<void, Error> GtkWebview::close() {
  if (closed_) return std::unexpected(Error{ErrorCode::WebviewClosed, {}});
  return act([](GtkWebview& self) { gtk_widget_destroy(GTK_WIDGET(self.view_)); });
}

std::expected<std::string, Error> GtkWebview::url() const {
  if (closed_) return std::unexpected(Error{ErrorCode::WebviewClosed, {}});
  auto self = std::const_pointer_cast<GtkWebview>(shared_from_this());
  return call_on_main_thread(backend_, [self] {
    const gchar* uri = self->closed_ ? nullptr : webkit_web_view_get_uri(self->view_);
    return std::string(uri ? uri : "");
  });
}

std::expected<void, Error> GtkWebview::deliver(const PageMessage& message) {
  std::string script;
  if (const auto* event = std::get_if<EventMessage>(&message)) {
    Json body = {{"event", event->event}, {"id", event->event_id}, {"payload", event->payload}};
    script = fmt::format("globalThis.__VK_BRIDGE__ && __VK_BRIDGE__.event({}, {});", event->handler,
                         body.dump(-1, ' ', true, Json::error_handler_t::replace));
  } else {
    const auto& channel = std::get<ChannelMessage>(message);
    script = fmt::format("globalThis.__VK_BRIDGE__ && __VK_BRIDGE__.channel({}, {}, {});", channel.channel,
                         channel.sequence, channel.payload.dump(-1, ' ', true, Json::error_handler_t::replace));
  }
  return evaluate_javascript(script);
}

gboolean GtkWebview::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  auto answer = std::make_shared<GtkReply>(self->backend_, reply, jsc_value_get_context(value));
  Json message = Json::parse(jsc_value_is_string(value) ? to_string_and_free(jsc_value_to_string(value)) : "",
                             nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer->send(std::unexpected(std::string("malformed message")));
    return TRUE;
  }
  Payload payload = message.value("args", Json::object());
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
    payload = Bytes(decoded, decoded + length);
    g_free(decoded);
  }
  auto key = message.find("key");
  bool from_main_frame = key != message.end() && key->is_string() && *key == self->bridge_key_;
  self->backend_.host().invoke(self->shared_from_this(),
                               IncomingInvoke{message["cmd"].get<std::string>(), std::move(payload), answer,
                                              from_main_frame ? Frame::Main : Frame::Sub});
  return TRUE;
}

gboolean GtkWebview::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // pages open no windows of their own
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the page cannot show becomes a download (the engine would drop it), which
    // on_download then allows or refuses.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (navigation_permitted(self->config_, uri, self->backend_.host().asset_scheme())) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkWebview::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->load_failed_ = false;
      if (self->config_.on_page_load) self->config_.on_page_load({PageLoadEvent::Kind::Started, url});
      break;
    case WEBKIT_LOAD_COMMITTED:
      ++self->generation_;
      self->backend_.host().page_changed(*self);
      break;
    case WEBKIT_LOAD_FINISHED:
      if (!self->load_failed_ && self->config_.on_page_load)
        self->config_.on_page_load({PageLoadEvent::Kind::Finished, url});
      break;
    default:
      break;
  }
}

gboolean GtkWebview::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  self->load_failed_ = true;
  if (load_failure_observer()) load_failure_observer()(*self, uri ? uri : "");
  // Handled: the engine's own error page would be one more load, reported as finished.
  return TRUE;
}

gboolean GtkWebview::on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                   GTlsCertificateFlags errors, gpointer data) {
  // The refused load still ends: it must not count as a finished one.
  static_cast<GtkWebview*>(data)->load_failed_ = true;
  return trust_test_certificate(view, uri, certificate, errors, nullptr);
}

// The request carries no frame: the page decides. A frame of another origin inside the
// application's page asks only when the page delegated the device to it (the `allow` attribute).
gboolean GtkWebview::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  answer_permission_request(request, may_capture_media(self->window_label_, self->config_.label, uri ? uri : "",
                                                       self->backend_.host().asset_scheme()));
  return TRUE;
}

// A closed web view keeps nothing of the engine's: the view goes with its widget, and the window
// forgets this object, whose configuration holds the application's handlers and their state.
void GtkWebview::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const auto keep = self->shared_from_this();  // the window may hold the last reference
  self->closed_ = true;
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_), self);
  g_object_unref(std::exchange(self->view_, nullptr));
  if (auto window = self->window_.lock()) window->forget(*self);
}

// ---- window ----

void GtkShellWindow::create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config_.inner_size.width),
                              static_cast<int>(config_.inner_size.height));
  if (config_.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_inner_size->width);
    hints.min_height = static_cast<int>(config_.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.icon) {
    const auto& icon = *config_.icon;
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  gtk_widget_show_all(window_);
}

std::expected<std::string, Error> GtkShellWindow::title() const {
  auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
  auto title = call_on_main_thread(backend_, [self]() -> std::expected<std::string, Error> {
    if (self->closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, self->label()});
    const gchar* text = gtk_window_get_title(GTK_WINDOW(self->window_));
    return std::string(text ? text : "");
  });
  return title ? *title : std::unexpected(title.error());
}

std::expected<void, Error> GtkShellWindow::set_title(const std::string& title) {
  if (closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, label()});
  auto self = shared_from_this();
  auto job = [self, title] {
    if (!self->closed_) gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
  };
  if (backend_.is_main_thread()) {
    job();
  } else if (!backend_.post(job)) {
    return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  }
  return {};
}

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
    return static_cast<double>(gtk_widget_get_scale_factor(self->window_));
  });
  return scale ? *scale : std::unexpected(scale.error());
}

namespace {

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
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(monitor));
  });
  return primary ? *primary : std::unexpected(primary.error());
}

std::expected<void, Error> GtkShellWindow::set_flag(bool WindowFlags::*flag, bool on) {
  if (closed_) return std::unexpected(Error{ErrorCode::WindowNotFound, label()});
  {
    std::lock_guard lock(mutex_);
    flags_.*flag = on;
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
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    int functions = GDK_FUNC_RESIZE | GDK_FUNC_MOVE;
    if (flags.closable) functions |= GDK_FUNC_CLOSE;
    if (flags.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (flags.minimizable) functions |= GDK_FUNC_MINIMIZE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
}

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

std::vector<std::shared_ptr<Webview>> GtkShellWindow::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Webview>> open;
  for (const auto& webview : webviews_)
    if (!webview->is_closed()) open.push_back(webview);
  return open;
}

void GtkShellWindow::forget(const GtkWebview& webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(webviews_, [&](const auto& held) { return held.get() == &webview; });
}

std::expected<std::shared_ptr<Webview>, Error> GtkShellWindow::add_child(WebviewConfig config, Position position,
                                                                        Size size) {
  auto self = shared_from_this();
  auto added = call_on_main_thread(
      backend_, [self, config = std::move(config), position, size]() mutable -> std::expected<std::shared_ptr<Webview>, Error> {
        if (self->closed_) return std::unexpected(Error{ErrorCode::ChildAddition, "the window is closed"});
        if (self->backend_.find(config.label))
          return std::unexpected(Error{ErrorCode::ChildAddition, "a webview with label " + config.label + " exists"});
        std::string target = start_url(config.url, self->backend_.host().asset_scheme());
        auto webview = std::make_shared<GtkWebview>(self->backend_, self, self->label(), std::move(config),
                                                    gtk_widget_get_scale_factor(self->window_));
        GtkWidget* widget = webview->create(self->backend_.context(), self->backend_.host().bootstrap_script(*webview));
        webview->place(position, size);
        gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), widget);
        gtk_widget_show(widget);
        {
          std::lock_guard lock(self->mutex_);
          self->webviews_.push_back(webview);
        }
        webkit_web_view_load_uri(webview->view(), target.c_str());
        return webview;
      });
  return added ? *added : std::unexpected(added.error());
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  std::lock_guard lock(self->mutex_);
  return self->flags_.closable ? FALSE : TRUE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->closed_ = true;
  g_signal_handlers_disconnect_by_data(self->window_, self);
  self->backend_.window_closed();
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    std::lock_guard lock(self->mutex_);
    self->flags_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return FALSE;
}

void GtkShellWindow::on_realize(GtkWidget*, gpointer data) { static_cast<GtkShellWindow*>(data)->apply_flags(); }

// ---- back end ----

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

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  g_object_ref(request);
  self->host_->serve(path ? path : "/", [self, request](std::optional<Asset> asset) {
    auto finish = [request, asset = std::move(asset)] {
      if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                    webkit_uri_scheme_request_get_path(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      } else {
        auto size = static_cast<gint64>(asset->bytes.size());
        GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
      }
      g_object_unref(request);
    };
    if (!self->post(std::move(finish))) g_object_unref(request);
  });
}

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto webview = self->find(webkit_download_get_web_view(download));
  if (!webview || !webview->config().on_download) return;
  // Heap-held for the download's signals; freed with the download.
  auto* owner = new std::weak_ptr<GtkWebview>(webview);
  g_object_set_data_full(G_OBJECT(download), "vk-webview", owner,
                         [](gpointer p) { delete static_cast<std::weak_ptr<GtkWebview>*>(p); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer) -> gboolean {
                     auto* owner = static_cast<std::weak_ptr<GtkWebview>*>(g_object_get_data(G_OBJECT(download), "vk-webview"));
                     auto webview = owner->lock();
                     const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
                     gchar* name = g_path_get_basename(suggested ? suggested : "download");
                     gchar* path = g_build_filename(dir ? dir : g_get_home_dir(), name, nullptr);
                     std::string destination = path;
                     g_free(name);
                     g_free(path);
                     std::string url = webkit_uri_request_get_uri(webkit_download_get_request(download));
                     if (!webview || !webview->config().on_download({DownloadEvent::Kind::Requested, url, destination})) {
                       webkit_download_cancel(download);
                       return TRUE;
                     }
                     webkit_download_set_destination(download, destination.c_str());
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(download), "vk-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
                     auto* owner = static_cast<std::weak_ptr<GtkWebview>*>(g_object_get_data(G_OBJECT(download), "vk-webview"));
                     auto webview = owner->lock();
                     if (!webview) return;
                     const gchar* destination = webkit_download_get_destination(download);
                     bool failed = g_object_get_data(G_OBJECT(download), "vk-failed") != nullptr;
                     webview->config().on_download({DownloadEvent::Kind::Finished,
                                                    webkit_uri_request_get_uri(webkit_download_get_request(download)),
                                                    destination ? destination : "", !failed});
                   }),
                   nullptr);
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
  auto window = std::make_shared<GtkShellWindow>(*this, config);
  window->create();
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

bool GtkBackend::post(std::function<void()> job) {
  if (loop_ended_) return false;
  struct Posted {
    GtkBackend* backend;
    std::function<void()> job;
  };
  // Jobs still queued when the loop ends are dropped unrun, which fails their waiters.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (!posted->backend->loop_ended_) posted->job();
        return G_SOURCE_REMOVE;
      },
      new Posted{this, std::move(job)}, [](gpointer data) { delete static_cast<Posted*>(data); });
  return true;
}

int GtkBackend::run(std::function<void()> started) {
  if (!quit_requested_) {
    post(std::move(started));
    gtk_main();
  }
  loop_ended_ = true;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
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

}  // namespace

std::expected<std::shared_ptr<Backend>, Error> make_gtk_backend() {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{ErrorCode::Unavailable, "cannot open a display"});
  return std::make_shared<GtkBackend>();
}

void set_gtk_load_failure_observer(std::function<void(const Webview&, const std::string& url)> observer) {
  load_failure_observer() = std::move(observer);
}

}  // namespace vk::shell
