/*
 * Carries out the web-view commands by passing them to WebviewService and to navigate_to. Opening,
 * closing, resizing and moving through history need the service object, so they go through
 * with_service, which locks its slot and picks the error for an empty one. Hiding, going home and
 * refreshing use static or free functions and leave that slot alone. open_webview prepares the
 * whole state of a new child first and only then looks, under the lock, for one already open.
 */
#include "command/webview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app_constants.h"
#include "service/webview/webview_helpers.h"
#include "service/webview/webview_service.h"
#include "shell/app.h"
#include "state.h"

namespace vk::app::command {
namespace {

using service::WebviewService;
using Kind = app_errors::WebviewError::Kind;

// The window the command came from (the main window).
shell::Window& window_of(const shell::Invocation& inv) {
  // The invocation's own window is preferred, and the main window is looked up by label only when
  // there is none. Having neither ends in a fatal error, not in a WebviewError.
  if (inv.window()) return *inv.window();
  const auto main = inv.app().window(constants::MAIN_LABEL);
  if (!main) shell::fatal("a web-view command without a window");
  return *main;
}

// Runs `operation` on the service with the web-view slot locked, or answers `missing` while the
// slot is still empty.
template <class Operation>
WebviewResult with_service(const shell::Invocation& inv, Kind missing, Operation operation) {
  AppState& state = *inv.app().state<AppState>();
  // Held until the operation has returned, so finding a child and acting on it form one step for
  // every other caller of with_service.
  std::lock_guard lock(state.webview_mutex);
  if (!state.webview_service) return std::unexpected(missing);
  return operation(*state.webview_service);
}

}  // namespace

std::uint32_t physical_top(std::uint32_t top, double scale_factor) {
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // NaN is replaced before the clamp, which would let it through to a cast that is undefined for
  // it. A scale of 2.75 becomes 2, so a top of 80 gives 160; a scale of 1.5 becomes 1 and leaves
  // 80, while 0.5 or a negative scale gives 0.
  const double whole = std::isnan(scale_factor) ? 0.0 : std::clamp(std::trunc(scale_factor), 0.0, kMax);
  // Unsigned arithmetic wraps: 3000000000 times 2 gives 1705032704.
  return top * static_cast<std::uint32_t>(whole);
}

WebviewResult open_webview(const shell::Invocation& inv, shell::Channel on_event,
                           const service::OpenWebviewRequest& payload) {
  // The URL is parsed before anything else, so one that does not parse fails the command even when
  // the labelled child is already open and would not use it.
  auto url = WebviewService::parse_url(payload.url);
  if (!url) return std::unexpected(url.error());
  shell::Window& window = window_of(inv);
  const auto scale = WebviewService::get_window_scale_factor(window);
  if (!scale) return std::unexpected(scale.error());
  const std::uint32_t top = physical_top(payload.top, *scale);
  // Filled in before the slot is locked. It is handed over only if a new child is created; if one
  // is already open, this state and on_event are dropped.
  auto state = std::make_shared<service::Guarded<service::WebviewState>>();
  state->value.label = payload.label;
  state->value.url = std::move(*url);
  state->value.top = top;
  state->value.display_mode = payload.display_mode;
  state->value.allow_text_copy = payload.allow_text_copy;
  state->value.allow_content_download = payload.allow_content_download;
  state->value.navigation_restriction = payload.navigation_restriction;
  return with_service(inv, Kind::WebviewCreation, [&](WebviewService& service) -> WebviewResult {
    if (const auto open = service.find(payload.label)) {
      // Shown again as it was left: only its width and `top` follow the request.
      {
        // The slot's mutex is already held here, so the order is slot first, then state; taking
        // them the other way round elsewhere could deadlock. The inner scope unlocks the state
        // before show_webview receives it.
        std::lock_guard lock(open->mutex);
        open->value.label = payload.label;
        open->value.display_mode = payload.display_mode;
        open->value.top = top;
      }
      return WebviewService::show_webview(inv.app(), window, open);
    }
    // Moving out of captured references is fine because with_service runs the operation at most
    // once.
    return service.create_webview(inv.app(), window, std::move(on_event), std::move(state));
  });
}

WebviewResult close_webview(const shell::Invocation& inv, const std::string& label) {
  return with_service(inv, Kind::WebviewClosing,
                      [&](WebviewService& service) { return service.close_webview(inv.app(), label); });
}

WebviewResult close_all_webviews(const shell::Invocation& inv) {
  // window_of is called inside the operation, so with an empty slot the command answers its error
  // before any window is looked for.
  return with_service(inv, Kind::WebviewClosingAll,
                      [&](WebviewService& service) { return service.close_all_webviews(window_of(inv)); });
}

WebviewResult update_display_mode(const shell::Invocation& inv, const std::string& label, service::DisplayMode mode) {
  return with_service(inv, Kind::DisplayModeUpdate, [&](WebviewService& service) {
    return service.update_display_mode(inv.app(), window_of(inv), label, mode);
  });
}

WebviewResult navigate_back(const shell::Invocation& inv, const std::string& label) {
  return with_service(inv, Kind::NavigationBack,
                      [&](WebviewService& service) { return service.navigate_back(inv.app(), label); });
}

WebviewResult navigate_forward(const shell::Invocation& inv, const std::string& label) {
  return with_service(inv, Kind::NavigationForward,
                      [&](WebviewService& service) { return service.navigate_forward(inv.app(), label); });
}

WebviewResult hide_webview(const shell::Invocation& inv, const std::string& label) {
  return WebviewService::hide_webview(inv.app(), label);
}

WebviewResult hide_all_webviews(const shell::Invocation& inv) {
  return WebviewService::hide_all_webviews(window_of(inv));
}

WebviewResult navigate_home(const shell::Invocation& inv, const std::string& label, const std::string& url) {
  auto parsed = WebviewService::parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Goes to the given address, which must parse first; refresh makes the same call with no
  // address.
  return service::navigate_to(inv.app(), label, *parsed);
}

WebviewResult refresh(const shell::Invocation& inv, const std::string& label) {
  return service::navigate_to(inv.app(), label, std::nullopt);
}

}  // namespace vk::app::command
