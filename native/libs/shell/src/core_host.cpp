// The shell core's side of the back end: the pages' calls checked and handed to the
// application and its plugins, asset requests, and the rules of which page may do what.

#include <glib.h>

#include "asset_prefetch.h"
#include "core.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"
#include "shell/assets.h"
#include "shell/paths.h"
#include "shell/plugins.h"
#include "shell/url_text.h"

namespace vk::shell {

namespace detail {

std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view request_path) {
  auto resolved = resolve_asset(assets, request_path);
  if (!resolved) return std::nullopt;
  auto body = decoded_body(resolved->asset);
  if (!body) return std::nullopt;
  Asset out{std::move(*body), resolved->asset.mime_type, Asset::Encoding::Identity};
  if (out.mime_type.empty()) out.mime_type = mime_type_for(resolved->path);
  return out;
}

// Logs a refused call as the first of its kind, later ones only as a count per interval: a
// hostile page may call without end. The page chose its command text and its address: both are
// cut short, and the address is redacted, since an outside tool's page carries its login token.
void log_refusal(tracing::RateLimit& limit, std::string_view what, const CallSite& site) {
  VK_WARN_LIMITED(limit, "shell", what, tracing::field("command", tracing::clipped(site.command)),
                  tracing::field("window", site.window_label), tracing::field("webview", site.webview_label),
                  tracing::field("url", loggable_url(site.origin.url)));
}

// A call that comes after the application's end, once its limits have gone, is logged in full.
void log_refusal(App::Internals& internals, tracing::RateLimit App::Internals::RefusalLimits::*kind,
                 std::string_view what, const CallSite& site) {
  if (internals.refusals) {
    log_refusal((*internals.refusals).*kind, what, site);
    return;
  }
  tracing::RateLimit alone;
  log_refusal(alone, what, site);
}

// Carries calls from the back end into the application and its plugins.
class CoreHost : public Host {
 public:
  explicit CoreHost(App& app) : app_(app) {}

  void invoke(const std::shared_ptr<Webview>& from, IncomingInvoke message) override {
    auto& internals = app_.internals();
    // A call is judged by the document that sent it, never by what the web view shows by the
    // time the call is handled: that may already be the address of a page still on its way.
    CallSite site{message.command, from->window_label(), from->label(), Origin{}, 0};
    if (message.document) {
      site.origin = document_origin(from->opened_on(), message.document->url, asset_scheme());
      site.page_generation = message.document->page_generation;
    } else {
      site.origin.url = from->url().value_or("");
    }
    auto window = app_.window(site.window_label);
    auto make = [&](std::string name) {
      return Invocation(std::move(name), std::move(message.payload), site, app_.shared_from_this(), window, from,
                        std::move(message.reply));
    };

    // Only the document in the page's main frame calls: a frame inside the page has an origin of
    // its own, never the application's, and no command at all; nor has a document on its way out.
    if (!message.document) {
      log_refusal(internals, &App::Internals::RefusalLimits::from_sub_frames,
                  "refused a command from a frame inside a page", site);
      make(site.command).answer(std::unexpected(fmt::format("Command {} not allowed from this frame", site.command)));
      return;
    }

    constexpr std::string_view prefix = "plugin:";
    if (site.command.starts_with(prefix)) {
      std::string_view rest = std::string_view(site.command).substr(prefix.size());
      auto bar = rest.find('|');
      bool allowed = internals.permission_check ? internals.permission_check(site) : site.origin.is_local();
      if (!allowed) {
        make(site.command).answer(std::unexpected(fmt::format("Command {} not allowed by ACL", site.command)));
        return;
      }
      const Plugin* plugin = bar == std::string_view::npos ? nullptr : internals.plugin(rest.substr(0, bar));
      std::string name(bar == std::string_view::npos ? site.command : std::string(rest.substr(bar + 1)));
      auto inv = make(name);
      if (!plugin || !plugin->router || !plugin->router(inv))
        inv.answer(std::unexpected(fmt::format("Command {} not found", name)));
      return;
    }

    auto inv = make(site.command);
    bool from_own_main_page = site.origin.is_local() && site.window_label == "main";
    if (!from_own_main_page && !internals.allowed_from_any_page.contains(site.command)) {
      log_refusal(internals, &App::Internals::RefusalLimits::outside_main,
                  "refused an application command from a page outside the application's main window", site);
      inv.answer(std::unexpected(fmt::format("Command {} not allowed from this page", site.command)));
      return;
    }
    if (!internals.invoke_handler || !internals.invoke_handler(inv))
      inv.answer(std::unexpected(fmt::format("Command {} not found", site.command)));
  }

  std::string bootstrap_script(const Webview& webview) override {
    Json plugins = Json::object();
    for (const auto& plugin : app_.internals().plugins)
      if (!plugin.page_values.is_null()) plugins[plugin.name] = plugin.page_values;
    Json init = {{"windowLabel", webview.window_label()}, {"webviewLabel", webview.label()}, {"plugins", plugins}};
    return fmt::format("globalThis.__VK_BRIDGE_INIT__ = {};\n{}",
                       init.dump(-1, ' ', true, Json::error_handler_t::replace), bridge_script);
  }

  void serve(std::string request_path, std::function<void(std::optional<Asset>)> done) override {
    if (auto prefetched = prefetch_.take(request_path)) {
      if (prefetched->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        done(prefetched->get());
        return;
      }
      app_.runtime().spawn_blocking([body = std::make_shared<AssetPrefetch::Body>(std::move(*prefetched)),
                                     done = std::move(done)] { done(body->get()); });
      return;
    }
    app_.runtime().spawn_blocking([assets = app_.assets(), path = std::move(request_path), done = std::move(done)] {
      done(assets ? find_asset(*assets, path) : std::nullopt);
    });
  }

  void prefetch(const WebviewUrl& url) override {
    if (url.kind != WebviewUrl::Kind::App || !app_.assets()) return;
    // The path the engine will request: the URL's path, without its query or fragment.
    std::string_view path = url.value;
    path = path.substr(0, path.find_first_of("?#"));
    if (path.starts_with('/')) path.remove_prefix(1);
    prefetch_.start(app_.runtime(), app_.assets(), "/" + std::string(path));
  }

  void page_changed(const Webview& webview) override {
    auto& internals = app_.internals();
    std::lock_guard lock(internals.listeners_mutex);
    std::erase_if(internals.listeners, [&](const auto& entry) {
      const auto* page = std::get_if<PageListener>(&entry.second.target);
      if (!page) return false;
      auto owner = page->webview.lock();
      return !owner || (owner.get() == &webview && page->page_generation != webview.page_generation());
    });
  }

  void last_window_closed() override { app_.exit(0); }

  const std::string& asset_scheme() const override { return app_.info().asset_scheme; }

  std::optional<WebsiteDataDirs> website_data_dirs() override {
    auto data = app_dir(app_.info(), AppDir::LocalData);
    auto cache = app_dir(app_.info(), AppDir::Cache);
    if (!data || !cache) return std::nullopt;
    WebsiteDataDirs dirs{*data / "webkit", *cache / "webkit"};
    for (const auto& dir : {dirs.data, dirs.cache}) {
      if (auto made = ensure_private_dir(dir); !made) {
        VK_WARN("shell", "keeping no website data on disk: its folder cannot be made private",
                tracing::field("error", made.error().message()));
        return std::nullopt;
      }
    }
    return dirs;
  }

 private:
  App& app_;
  AssetPrefetch prefetch_;
};

bool valid_event_name(std::string_view name) {
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    if (!g_unichar_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

Origin classify_origin(const std::string& url, const std::string& asset_scheme) {
  auto colon = url.find(':');
  if (colon != std::string::npos && colon == asset_scheme.size()) {
    bool same = std::equal(asset_scheme.begin(), asset_scheme.end(), url.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (same) return {Origin::Kind::Local, url};
  }
  return {Origin::Kind::Remote, url};
}

std::unique_ptr<Host> make_core_host(App& app) { return std::make_unique<CoreHost>(app); }

}  // namespace detail

std::string start_url(const WebviewUrl& url, const std::string& asset_scheme) {
  if (url.kind == WebviewUrl::Kind::External) return url.value;
  std::string_view path = url.value;
  if (path.starts_with('/')) path.remove_prefix(1);
  return asset_scheme + "://localhost/" + std::string(path);
}

namespace {

bool on_asset_scheme(const std::string& url, const std::string& asset_scheme) {
  return detail::classify_origin(url, asset_scheme).is_local();
}

}  // namespace

Origin document_origin(WebviewUrl::Kind opened_on, const std::string& document_url, const std::string& asset_scheme) {
  if (opened_on == WebviewUrl::Kind::External) return {Origin::Kind::Remote, document_url};
  return detail::classify_origin(document_url, asset_scheme);
}

bool may_capture_media(const std::string& window_label, const std::string& webview_label, WebviewUrl::Kind opened_on,
                       const std::string& document_url, const std::string& asset_scheme) {
  return window_label == "main" && webview_label == "main" &&
         document_origin(opened_on, document_url, asset_scheme).is_local();
}

bool navigation_permitted(const WebviewConfig& config, const Navigation& navigation, const std::string& asset_scheme) {
  const bool to_app_page = on_asset_scheme(navigation.url, asset_scheme);
  if (config.url.kind == WebviewUrl::Kind::External) {
    if (to_app_page) return false;
  } else if (navigation.by_click || (to_app_page && !navigation.by_application)) {
    return false;
  }
  return !config.on_navigation || config.on_navigation(navigation.url);
}

bool main_frame_may_show(const WebviewConfig& config, const std::string& url, const std::string& asset_scheme) {
  return on_asset_scheme(url, asset_scheme) == (config.url.kind == WebviewUrl::Kind::App);
}

}  // namespace vk::shell
