#pragma once
// The records of the web views: how wide a child web view is, where it may navigate, the argument
// of `open_webview` read from the frontend's JSON, one child's state and the load events sent to
// the frontend.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "shell/types.h"
#include "tracing/rate_limit.h"
#include "url.h"

namespace vk::app::service {

// Read from its name: "FullScreen" (the window's inner width) or "SplitScreen" (its left half).
enum class DisplayMode { FullScreen, SplitScreen };

// Read from its name: "SinglePage", "Domain" or "CloudDocument".
enum class NavigationRestriction { SinglePage, Domain, CloudDocument };

std::expected<DisplayMode, json::Error> read_display_mode(json::Reader& reader);
std::expected<NavigationRestriction, json::Error> read_navigation_restriction(json::Reader& reader);
// "SinglePage", "Domain" or "CloudDocument", as log messages name it.
std::string_view restriction_name(NavigationRestriction restriction);

// The argument `payload` of `open_webview`. Every member is required; other keys are skipped.
struct OpenWebviewRequest {
  std::string label;
  std::string url;
  DisplayMode display_mode = DisplayMode::FullScreen;
  NavigationRestriction navigation_restriction = NavigationRestriction::SinglePage;
  std::uint32_t top = 0;
  bool allow_text_copy = false;
  bool allow_content_download = false;

  static std::expected<OpenWebviewRequest, json::Error> from_json(std::string_view text);
  friend bool operator==(const OpenWebviewRequest&, const OpenWebviewRequest&) = default;
};

// What a child web view tells the frontend of its loading, sent as {"event": "<name>"}.
enum class WebviewLoadEvent { Loading, Success, Error };
shell::Json to_json(WebviewLoadEvent event);

// A value and the mutex that guards it, shared between the service, a child's handlers and its
// load-timeout task.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

using DidLoad = std::shared_ptr<Guarded<bool>>;

// The most entries a child's history keeps: the newest, as a page can navigate without end. A
// browser keeps about as many steps back.
inline constexpr std::size_t kHistoryLimit = 50;
// A page decides how often its child navigates and loads: of its finished loads each child logs
// this many a minute in full (a person's browsing), and then only counts them.
inline constexpr std::uint64_t kFinishedLinesInFull = 10;
using LoadTimeoutSlot = std::shared_ptr<Guarded<std::optional<runtime::JoinHandle<void>>>>;

// One child web view's state.
struct WebviewState {
  std::string label;
  // The reference URL of the navigation rules: the URL the child was opened with (under
  // CloudDocument, each navigation until the first page load has finished).
  Url url;
  std::vector<Url> history;          // oldest first, at most kHistoryLimit; the last entry is the page shown
  std::vector<Url> forward_history;  // the last entry is the next page forward
  DidLoad did_load = std::make_shared<Guarded<bool>>();
  LoadTimeoutSlot did_load_handle = std::make_shared<Guarded<std::optional<runtime::JoinHandle<void>>>>();
  std::uint32_t top = 0;  // physical pixels below the top of the window's inner area
  DisplayMode display_mode = DisplayMode::FullScreen;
  bool allow_text_copy = false;
  bool allow_content_download = false;
  NavigationRestriction navigation_restriction = NavigationRestriction::SinglePage;
  // A page can retry a refused navigation at will: each child logs the first refusal of a run and
  // then only counts them.
  std::shared_ptr<tracing::RateLimit> refused_navigations = std::make_shared<tracing::RateLimit>();
  // Its finished loads and media navigations, kFinishedLinesInFull a minute in full.
  std::shared_ptr<tracing::RateLimit> finished_loads = std::make_shared<tracing::RateLimit>(std::chrono::minutes(1),
                                                                                            kFinishedLinesInFull);
};

using SharedWebviewState = std::shared_ptr<Guarded<WebviewState>>;

}  // namespace vk::app::service
