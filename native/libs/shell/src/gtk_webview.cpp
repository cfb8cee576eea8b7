// The GTK back end's web views: the page bridge's calls and their answers, the navigation
// policy, page loads and the pages' permission requests.

#include <array>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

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
        : backend(backend),
          reply(webkit_script_message_reply_ref(reply)),
          context(JSC_CONTEXT(g_object_ref(context))) {}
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

}  // namespace

std::function<void(const Webview&, const std::string&)>& load_failure_observer() {
  static std::function<void(const Webview&, const std::string&)> observer;
  return observer;
}

void set_gtk_load_failure_observer(std::function<void(const Webview&, const std::string& url)> observer) {
  load_failure_observer() = std::move(observer);
}

GtkWebview::GtkWebview(GtkBackend& backend, std::weak_ptr<GtkShellWindow> window, std::string window_label,
                       WebviewConfig config, int scale)
    : backend_(backend),
      window_(std::move(window)),
      window_label_(std::move(window_label)),
      config_(std::move(config)),
      scale_(scale),
      bridge_key_(new_bridge_key()) {}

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

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  if (has_test_trust_anchor()) g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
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
  Json message = Json::parse(jsc_value_is_string(value) ? to_string_and_free(jsc_value_to_string(value)) : "", nullptr,
                             false);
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
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
    default: break;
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

}  // namespace vk::shell
