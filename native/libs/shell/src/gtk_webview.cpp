// The GTK back end's web views: the page bridge's calls and their answers, the navigation
// policy, page loads and the pages' permission requests.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "gtk_backend.h"
#include "gtk_media.h"
#include "gtk_web_context.h"
#include "shell/gtk_testing.h"
#include "shell/app.h"

namespace vk::shell {
namespace {

std::string to_string_and_free(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The page bridge for the main frame of each document the web view shows. A web view opened on
// the application's pages gives it to those pages alone: an outside document that ever got into
// its main frame would find no bridge there.
std::string bridge_script(const std::string& bootstrap, const WebviewConfig& config, const std::string& asset_scheme) {
  if (config.url.kind == WebviewUrl::Kind::External) return bootstrap;
  return fmt::format("if (location.protocol === {}) {{\n{}\n}}", Json(asset_scheme + ":").dump(), bootstrap);
}

// The most of the application's own loads kept while the engine has not asked about them.
constexpr std::size_t own_loads_kept = 8;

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
  // reply nor a queued answer needs them, also when that is after the loop's end.
  struct Handle {
    Handle(GtkBackend& backend, WebKitScriptMessageReply* reply, JSCContext* context)
        : backend(backend),
          reply(webkit_script_message_reply_ref(reply)),
          context(JSC_CONTEXT(g_object_ref(context))) {}
    ~Handle() {
      backend.release_on_main_thread([reply = reply, context = context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
    GtkBackend& backend;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::shared_ptr<Handle> handle_;
};

}  // namespace

std::function<void(const Webview&, const std::string&)>& load_failure_observer() {
  static std::function<void(const Webview&, const std::string&)> observer;
  return observer;
}

void set_gtk_load_failure_observer(std::function<void(const Webview&, const std::string& url)> observer) {
  load_failure_observer() = std::move(observer);
}

std::function<void(const Webview&, const std::string&, bool)>& navigation_observer() {
  static std::function<void(const Webview&, const std::string&, bool)> observer;
  return observer;
}

void set_gtk_navigation_observer(std::function<void(const Webview&, const std::string& url, bool allowed)> observer) {
  navigation_observer() = std::move(observer);
}

std::function<void(const Webview&, const std::string&, const std::string&)>& bridge_key_observer() {
  static std::function<void(const Webview&, const std::string&, const std::string&)> observer;
  return observer;
}

void set_gtk_bridge_key_observer(
    std::function<void(const Webview&, const std::string& url, const std::string& key)> observer) {
  bridge_key_observer() = std::move(observer);
}

std::function<void(Webview&, const std::string&)>& commit_observer() {
  static std::function<void(Webview&, const std::string&)> observer;
  return observer;
}

void set_gtk_commit_observer(std::function<void(Webview& webview, const std::string& url)> observer) {
  commit_observer() = std::move(observer);
}

void post_gtk_page_message(Webview& webview, const std::string& text) {
  // A test's message gets no answer of the engine's to carry its reply.
  struct Unanswered : Reply {
    void send(const Answer&) override {}
  };
  if (auto* view = dynamic_cast<GtkWebview*>(&webview)) view->receive(text, std::make_shared<Unanswered>());
}

GtkWebview::GtkWebview(GtkBackend& backend, std::weak_ptr<GtkShellWindow> window, std::string window_label,
                       WebviewConfig config, int scale)
    : backend_(backend),
      window_(std::move(window)),
      window_label_(std::move(window_label)),
      config_(std::move(config)),
      scale_(scale) {}

// A web view still shown when it goes (its window went with the back end) leaves the engine
// nothing that calls into it.
GtkWebview::~GtkWebview() {
  if (view_) release_view();
}

void GtkWebview::release_view() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_object_unref(std::exchange(view_, nullptr));
}

GtkWidget* GtkWebview::create(WebKitWebContext* context, const std::string& bootstrap) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script(bootstrap, config_, backend_.host().asset_scheme()));
  for (const auto& source : config_.page_scripts) add_script(source);
  g_signal_connect(content, "script-message-with-reply-received::vk", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vk", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_ref_sink(view_);
  // A page brought back from the page cache would run no script of ours again, and its bridge
  // could not announce itself for the new commit: every page the web view shows is loaded anew.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  if (has_test_trust_anchor()) g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
  enable_media_stream(view_);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
  return GTK_WIDGET(view_);
}

void GtkWebview::load(const std::string& url) {
  remember_own_load(url);
  webkit_web_view_load_uri(view_, url.c_str());
}

std::expected<void, Error> GtkWebview::reload() {
  return act([](GtkWebview& self) {
    const gchar* uri = webkit_web_view_get_uri(self.view_);
    self.remember_own_load(uri ? uri : "");
    webkit_web_view_reload(self.view_);
  });
}

void GtkWebview::remember_own_load(const std::string& url) {
  own_loads_.push_back(url);
  if (own_loads_.size() > own_loads_kept) own_loads_.erase(own_loads_.begin());
}

void GtkWebview::place(Position position, Size size) {
  position_ = position;
  size_ = size;
  GtkWidget* widget = GTK_WIDGET(view_);
  gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
  gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
  const auto placed = placement();
  if (!placed) return;
  gtk_widget_set_size_request(widget, placed->width, placed->height);
  gtk_widget_queue_resize(widget);
}

// The engine asks for its page's whole width and height as the view's natural size, so a page
// wider than its place would widen the view; the window gives it its place exactly instead.
std::optional<GdkRectangle> GtkWebview::placement() const {
  if (config_.auto_resize) return std::nullopt;
  return GdkRectangle{position_.x / scale_, position_.y / scale_, static_cast<int>(size_.width) / scale_,
                      static_cast<int>(size_.height) / scale_};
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

std::optional<SendingDocument> GtkWebview::sender(const Json& key) const {
  if (replacing_ || !document_.key || !key.is_string() || key.get_ref<const std::string&>() != *document_.key)
    return std::nullopt;
  return SendingDocument{document_.url, document_.generation};
}

// The bridge announces its document's key at the document's start, before any script of the page
// runs and before the page has a frame; the engine delivers a web process's messages in order, so
// the first announcement after a commit is the committed document's own. One that names another
// document (a message of a page that has left, arriving late) or comes after it changes nothing.
void GtkWebview::announce(const std::string& key, const std::string& url) {
  if (document_.generation == 0 || document_.key || key.empty() || url != document_.url) return;
  document_.key = key;
  if (bridge_key_observer()) bridge_key_observer()(*this, url, key);
}

gboolean GtkWebview::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  self->receive(jsc_value_is_string(value) ? to_string_and_free(jsc_value_to_string(value)) : "",
                std::make_shared<GtkReply>(self->backend_, reply, jsc_value_get_context(value)));
  return TRUE;
}

void GtkWebview::receive(const std::string& text, const std::shared_ptr<Reply>& answer) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_object() && message.contains("hello") && message["hello"].is_string() && message.contains("url") &&
      message["url"].is_string()) {
    announce(message["hello"].get<std::string>(), message["url"].get<std::string>());
    answer->send(Json(nullptr));
    return;
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer->send(std::unexpected(std::string("malformed message")));
    return;
  }
  Payload payload = message.value("args", Json::object());
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
    payload = Bytes(decoded, decoded + length);
    g_free(decoded);
  }
  backend_.host().invoke(shared_from_this(), IncomingInvoke{message["cmd"].get<std::string>(), std::move(payload),
                                                            answer, sender(message.value("key", Json()))});
}

bool GtkWebview::take_own_load(const std::string& url) {
  auto it = std::find(own_loads_.begin(), own_loads_.end(), url);
  if (it == own_loads_.end()) return false;
  own_loads_.erase(own_loads_.begin(), it + 1);  // the ones before it were given up for it
  return true;
}

gboolean GtkWebview::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // pages open no windows of their own
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: self->decide_navigation(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: self->decide_response(decision); return TRUE;
    default: return FALSE;
  }
}

void GtkWebview::decide_navigation(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const auto type = webkit_navigation_action_get_navigation_type(action);
  Navigation navigation{.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)),
                        .by_click = type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                    type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                                    type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED};
  navigation.by_application = !navigation.by_click && !webkit_navigation_action_is_redirect(action) &&
                              take_own_load(navigation.url);
  const auto& scheme = backend_.host().asset_scheme();
  const bool allowed = navigation_permitted(config_, navigation, scheme);
  if (allowed) {
    if (navigation.by_application && main_frame_may_show(config_, navigation.url, scheme)) own_load_allowed_ = true;
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    first_page_arrived();  // none will come from this navigation
  }
  if (navigation_observer()) navigation_observer()(*this, navigation.url, allowed);
}

// What the page cannot show becomes a download (the engine would drop it), which on_download then
// allows or refuses. A document the main frame may not show is refused before it is committed.
void GtkWebview::decide_response(WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
    webkit_policy_decision_download(decision);
    return;
  }
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
      !main_frame_may_show(config_, uri ? uri : "", backend_.host().asset_scheme())) {
    webkit_policy_decision_ignore(decision);
    return;
  }
  webkit_policy_decision_use(decision);
}

// The document of the main frame changes at the commit alone. From the start of a load that may
// replace it until that load commits or fails, the document shown is on its way out: its calls are
// refused. In a web view opened on the application's pages only the application's own loads of
// them can replace it; anything else its pages start never commits there.
void GtkWebview::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->load_failed_ = false;
      self->replacing_ = self->config_.url.kind == WebviewUrl::Kind::External ||
                         std::exchange(self->own_load_allowed_, false);
      if (self->config_.on_page_load) self->config_.on_page_load({PageLoadEvent::Kind::Started, url});
      break;
    case WEBKIT_LOAD_COMMITTED: {
      self->replacing_ = false;
      self->first_page_arrived();
      const std::string left = std::exchange(self->document_, Document{++self->generation_, url, std::nullopt}).url;
      self->backend_.host().page_changed(*self);
      if (commit_observer()) commit_observer()(*self, url);
      // A document the main frame may not show can still get there without an answer to judge
      // (about:blank, or a redirect the engine would not follow, committed as it stands): the page
      // it took the place of comes back.
      const auto& scheme = self->backend_.host().asset_scheme();
      if (!main_frame_may_show(self->config_, url, scheme))
        self->backend_.post(
            [self = self->shared_from_this(), back = left.empty() ? start_url(self->config_.url, scheme) : left] {
              if (!self->closed_) self->load(back);
            });
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      self->first_page_arrived();
      if (!self->load_failed_ && self->config_.on_page_load)
        self->config_.on_page_load({PageLoadEvent::Kind::Finished, url});
      break;
    default: break;
  }
}

// A web view goes on screen once its first page has committed, or its first load has ended or
// been refused without one. Until then the engine has only a blank frame to show, and showing it
// costs the first load: the view is sized and its frames drawn in the middle of the navigation, on
// the main loop that answers the page's requests for its files and the engine's questions about
// them.
void GtkWebview::first_page_arrived() {
  if (std::exchange(first_page_arrived_, true)) return;
  update_visibility();
}

void GtkWebview::set_shown(bool shown) {
  shown_ = shown;
  update_visibility();
}

void GtkWebview::update_visibility() { gtk_widget_set_visible(GTK_WIDGET(view_), shown_ && first_page_arrived_); }

gboolean GtkWebview::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError*, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  self->load_failed_ = true;
  // A load that failed before its commit leaves the document where it was.
  if (event != WEBKIT_LOAD_COMMITTED) self->replacing_ = false;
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

// The request carries no frame: the document shown decides, as committed, and none on its way out.
// A frame of another origin inside the application's page asks only when the page delegated the
// device to it (the `allow` attribute).
gboolean GtkWebview::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const bool shown = self->document_.generation > 0 && !self->replacing_;
  answer_permission_request(request,
                            shown && may_capture_media(self->window_label_, self->config_.label, self->config_.url.kind,
                                                       self->document_.url, self->backend_.host().asset_scheme()));
  return TRUE;
}

// A closed web view keeps nothing of the engine's: the view goes with its widget, and the window
// forgets this object, whose configuration holds the application's handlers and their state.
void GtkWebview::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebview*>(data);
  const auto keep = self->shared_from_this();  // the window may hold the last reference
  self->closed_ = true;
  self->release_view();
  if (auto window = self->window_.lock()) window->forget(*self);
}

}  // namespace vk::shell
