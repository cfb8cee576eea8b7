/*
 * Decides where a child web view may navigate, tracks whether its first page has loaded, and
 * supplies the scripts its pages run. A navigation is judged against the reference URL in the
 * shared state, then either refused with a log line or recorded in the history. The finished-load
 * handler sets the did_load flag, which the timeout task reads after its sleep and which also ends
 * the free redirects of CloudDocument. The state's mutex is not recursive, so handlers copy what
 * they need under it and release it before calling helpers that lock it again.
 */
#include "service/webview/webview_helpers.h"

#include <re2/re2.h>

#include <array>

#include <fmt/format.h>

#include "app_constants.h"
#include "shell/url_text.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::app::service {
namespace {

constexpr std::string_view kTarget = "app_lib::service::webview::webview_helpers";

constexpr std::array<std::string_view, 12> kMediaMarkers{"mp3", "wav", "flac", "aac", "mp4",  "mkv",
                                                         "avi", "mov", "wmv",  "flv", "webm", "mpeg"};

// Only web pages belong to a site: a file, data, javascript or about URL is never one of a
// child's pages, whatever its reference.
bool is_web(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// Two web URLs share a root when they have the same root domain. A host without one (an address,
// localhost, a name ending in a dot) is a site of its own and shares it only with itself.
bool same_root(const Url& a, const Url& b) {
  if (!is_web(a) || !is_web(b)) return false;
  const auto root = get_root_domain(a);
  // Compares optionals: two missing roots count as equal and fall through to the host comparison,
  // while a missing root never equals a present one.
  if (root != get_root_domain(b)) return false;
  return root || a.host == b.host;
}

bool same_root_and_path(const Url& a, const Url& b) { return same_root(a, b) && a.path == b.path; }

// Records an allowed navigation: a new page is appended (the oldest let go beyond the limit) and
// ends the pages ahead; the page shown again changes nothing.
void record_in_history(WebviewState& state, const Url& next) {
  auto& history = state.history;
  // Keeps a reload, or a repeated report of the shown page, from adding a second entry or dropping
  // the forward pages.
  if (!history.empty() && history.back() == next) return;
  if (!history.empty()) state.forward_history.clear();
  history.push_back(next);
  // Erases from the front until kHistoryLimit entries remain: with 51 entries and a limit of 50,
  // the first one goes. The size check matters, since the iterator arithmetic would step before
  // begin() on a shorter list.
  if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
}

bool read_did_load(const DidLoad& did_load) {
  std::lock_guard lock(did_load->mutex);
  return did_load->value;
}

// State and channel are taken by value so that they live in the coroutine frame through the sleep;
// the clock is a reference and must outlive the task.
asio::awaitable<void> watch_first_load(SharedWebviewState state, shell::Channel channel, runtime::Clock& clock) {
  co_await runtime::sleep(kLoadTimeout, clock);
  Url reference;
  DidLoad did_load;
  {
    // Read after the sleep, so under CloudDocument the log names the latest redirect and not the
    // URL the child was opened with.
    std::lock_guard lock(state->mutex);
    reference = state->value.url;
    did_load = state->value.did_load;
  }
  // A finished load does not cancel this task; it sets the flag, and the task then ends here
  // without sending anything.
  if (read_did_load(did_load)) co_return;
  VK_ERROR(kTarget, fmt::format("webview navigation: status='timeout', url='{}'", shell::loggable_url(reference.text)));
  send_load_event(channel, WebviewLoadEvent::Error);
}

}  // namespace

std::optional<std::string> get_root_domain(const Url& url) {
  if (!url.host || url.host_is_ip) return std::nullopt;
  // The name starts a label: "evil_example.com" must not share the root of "example.com".
  static const RE2 pattern(R"((?:^|\.)([a-zA-Z0-9-]+)\.([a-zA-Z]{2,}|[a-zA-Z]{2}\.[a-zA-Z]{2})$)");
  std::string name;
  std::string suffix;
  // The match is anchored at the end and the leftmost one wins, so "docs.example.co.uk" gives the
  // name "example" and the suffix "co.uk", a pair of two-letter labels.
  if (!RE2::PartialMatch(*url.host, pattern, &name, &suffix)) return std::nullopt;
  return name + "." + suffix;
}

bool is_media_url(const Url& url) {
  // A plain, case-sensitive substring search over the whole URL: a path such as /mp4-guide counts
  // as media, while /CLIP.MP4 does not.
  return std::any_of(kMediaMarkers.begin(), kMediaMarkers.end(),
                     [&](std::string_view marker) { return url.text.find(marker) != std::string::npos; });
}

void send_load_event(const shell::Channel& channel, WebviewLoadEvent event) { (void)channel.send(to_json(event)); }

bool handle_on_navigation(const SharedWebviewState& state, const Url& next, const shell::Channel& channel) {
  Url reference;
  NavigationRestriction restriction;
  DidLoad did_load;
  std::shared_ptr<tracing::RateLimit> refused_navigations;
  std::shared_ptr<tracing::RateLimit> finished_loads;
  {
    // Copies everything the decision needs and unlocks at once. The CloudDocument branch,
    // abort_did_load_handle and the final history step each lock this mutex again, which would
    // deadlock if it were still held.
    std::lock_guard lock(state->mutex);
    reference = state->value.url;
    restriction = state->value.navigation_restriction;
    did_load = state->value.did_load;
    refused_navigations = state->value.refused_navigations;
    finished_loads = state->value.finished_loads;
  }
  // Stays false for a value outside the enumerators, so an unknown restriction refuses the
  // navigation.
  bool allowed = false;
  switch (restriction) {
    case NavigationRestriction::SinglePage: allowed = same_root_and_path(next, reference); break;
    case NavigationRestriction::Domain: allowed = same_root(next, reference); break;
    case NavigationRestriction::CloudDocument:
      // Until the document has loaded once, its redirects lead the way.
      if (!read_did_load(did_load)) {
        allowed = is_web(next);
        if (allowed) {
          std::lock_guard lock(state->mutex);
          // Moves the reference along with each allowed redirect, so once the load has finished
          // the child is held to the last page reached. The local `reference` keeps the earlier
          // URL.
          state->value.url = next;
        }
      } else {
        allowed = same_root_and_path(next, reference);
      }
      break;
  }
  if (!allowed) {
    VK_WARN_LIMITED(*refused_navigations, kTarget,
                    fmt::format("webview navigation: status='restricted' restriction='{}', url='{}', next_url='{}'",
                                restriction_name(restriction), shell::loggable_url(reference.text),
                                shell::loggable_url(next.text)));
    return false;
  }
  if (is_media_url(next)) {
    // A media file never reports a finished page load.
    abort_did_load_handle(state);
    VK_INFO_LIMITED(*finished_loads, kTarget,
                    fmt::format("webview navigation status='finished': url='{}'", shell::loggable_url(next.text)));
    // Stands in for the Success that handle_on_page_load would send; the timer was stopped first
    // so that it cannot report Error for the same media later.
    send_load_event(channel, WebviewLoadEvent::Success);
  }
  std::lock_guard lock(state->mutex);
  record_in_history(state->value, next);
  return true;
}

bool handle_on_navigation(const SharedWebviewState& state, const std::string& next, const shell::Channel& channel) {
  const auto url = Url::parse(next);
  if (!url) {
    // Takes the shared limiter out under the lock and logs after releasing it, so formatting and
    // logging do not hold up other users of the state.
    const auto refused_navigations = [&] {
      std::lock_guard lock(state->mutex);
      return state->value.refused_navigations;
    }();
    VK_WARN_LIMITED(
        *refused_navigations, kTarget,
        fmt::format("webview navigation: status='restricted' url='{}' ({})", shell::loggable_url(next), url.error()));
    return false;
  }
  return handle_on_navigation(state, *url, channel);
}

void handle_on_page_load(const shell::PageLoadEvent& event, const shell::Channel& channel, const DidLoad& did_load,
                         tracing::RateLimit& finished_loads) {
  if (event.kind != shell::PageLoadEvent::Kind::Finished) return;
  {
    // Set before Success is sent and released before the send. From here on the timeout task stays
    // silent and CloudDocument accepts just the reference's root domain and path.
    std::lock_guard lock(did_load->mutex);
    did_load->value = true;
  }
  VK_INFO_LIMITED(finished_loads, kTarget,
                  fmt::format("webview navigation status='finished': url='{}'", shell::loggable_url(event.url)));
  send_load_event(channel, WebviewLoadEvent::Success);
}

runtime::JoinHandle<void> spawn_load_timeout_task(SharedWebviewState state, shell::Channel channel,
                                                  runtime::Clock& clock) {
  return runtime::Runtime::current().spawn(watch_first_load(std::move(state), std::move(channel), clock));
}

void abort_did_load_handle(const SharedWebviewState& state) {
  // Lock order is the state first, then the handle's slot; code that needs both has to keep this
  // order to avoid a deadlock.
  std::lock_guard lock(state->mutex);
  std::optional<runtime::JoinHandle<void>> handle;
  {
    std::lock_guard slot(state->value.did_load_handle->mutex);
    // Swapping with an empty optional clears the slot, so a second call finds no handle and does
    // nothing.
    handle.swap(state->value.did_load_handle->value);
  }
  if (handle) handle->abort();
}

std::shared_ptr<shell::Webview> find_child(const shell::App& app, std::string_view label) {
  // The frontend's own page is no child: nothing of this subsystem hides or moves it.
  if (label == constants::MAIN_LABEL) return nullptr;
  return app.webview(label);
}

std::expected<void, WebviewError> navigate_to(shell::App& app, std::string_view label, const std::optional<Url>& url) {
  const auto webview = find_child(app, label);
  if (!webview) return std::unexpected(WebviewError::Kind::WebviewRetrieval);
  std::string target;
  if (url) {
    target = url->text;
  } else {
    // Without a URL, the page's current address is navigated to again; if it equals the newest
    // history entry, record_in_history adds nothing.
    auto current = webview->url();
    if (!current) return std::unexpected(WebviewError(WebviewError::Kind::UrlRetrieval, current.error().message()));
    target = std::move(*current);
  }
  if (auto navigated = webview->navigate(target); !navigated)
    return std::unexpected(WebviewError(WebviewError::Kind::WebviewURLNavigation, navigated.error().message()));
  return {};
}

const std::string& reload_keys_script() {
  static const std::string script = R"js((() => {
  document.addEventListener("keydown", (event) => {
    if (event.key === "F5" || (event.key === "r" && (event.ctrlKey || event.metaKey))) event.preventDefault();
  }, true);
})();)js";
  return script;
}

const std::string& restriction_script() {
  // Begins with the reload-key script, so a child page needs just this one for both. The observer
  // starts at DOMContentLoaded because document.body may not exist earlier, and each later change
  // to the tree repeats the disabling for elements added since.
  static const std::string script = reload_keys_script() + R"js(
(() => {
  document.addEventListener("contextmenu", (event) => event.preventDefault(), true);
  const blockedButtons =
    ".ytp-share-button, .ytp-copylink-button, .ytp-watch-later-button, .ytp-airplay-button, .ytp-miniplayer-button";
  document.addEventListener("DOMContentLoaded", () => {
    new MutationObserver(() => {
      for (const input of document.getElementsByTagName("input")) if (input.type === "file") input.disabled = true;
      for (const button of document.querySelectorAll(blockedButtons)) button.disabled = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  const refuse = (message) => () => { throw new Error(message); };
  window.showOpenFilePicker = refuse("File picker operation is now allowed");
  window.showSaveFilePicker = refuse("Save file picker operation is now allowed");
  window.showDirectoryPicker = refuse("Directory picker operation is now allowed");
})();)js";
  return script;
}

const std::string& copy_script(bool allow_text_copy) {
  // The bridge is taken while the page has not run yet, so that the page cannot replace it.
  static const std::string approved = R"js((() => {
  const bridge = globalThis.__VK_BRIDGE__;
  const copy = (event) => {
    event.preventDefault();
    const text = window.getSelection().toString();
    bridge.invoke("plugin:lockdown-lite|set_clipboard_text", { text }).catch(() => {});
  };
  document.addEventListener("copy", copy, true);
  document.addEventListener("cut", copy, true);
})();)js";
  // The message is spliced into a JavaScript string literal without escaping, so
  // kCopyAttemptMessage must contain no double quote, backslash or line break.
  static const std::string refused = R"js((() => {
  const bridge = globalThis.__VK_BRIDGE__;
  const refuse = (event) => {
    event.preventDefault();
    bridge.invoke("send_info", { msg: ")js" +
                                     std::string(kCopyAttemptMessage) + R"js(" }).catch(() => {});
  };
  document.addEventListener("copy", refuse, true);
  document.addEventListener("cut", refuse, true);
})();)js";
  return allow_text_copy ? approved : refused;
}

const std::string& pause_video_script() {
  // Does nothing on a page without a video element, where querySelector returns null.
  static const std::string script = R"js((() => {
  const video = document.querySelector("video");
  if (video) video.pause();
})();)js";
  return script;
}

}  // namespace vk::app::service
