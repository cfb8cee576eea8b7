/*
 * Creates, sizes, shows, hides, steps through and closes labelled child web views inside a window,
 * and builds the main window that holds them. Creation starts a load timer, records whether the
 * label may copy text, attaches the child and sizes it, and only then puts its state into the map
 * that closing, stepping and mode changes look up. Each child's state has its own mutex, which the
 * sizing routine takes itself, so callers release it first. Copy permissions sit in a separately
 * locked object shared with the application state. Shell failures come back as a WebviewError
 * whose kind names the step that failed.
 */
#include "service/webview/webview_service.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_constants.h"
#include "service/logger/metadata.h"
#include "service/webview/webview_helpers.h"
#include "shell/app.h"
#include "shell/url_text.h"
#include "state.h"
#include "tracing/tracing.h"

namespace vk::app::service {
namespace {

constexpr std::string_view kTarget = "app_lib::service::webview::webview_service";

using Kind = WebviewError::Kind;

// The kind tells callers which step failed, while the shell's own message text is kept as the
// detail.
WebviewError shell_error(Kind kind, const shell::Error& error) { return WebviewError(kind, error.message()); }

// The child's settings, copied out under its lock.
WebviewState copy_of(const SharedWebviewState& state) {
  std::lock_guard lock(state->mutex);
  return state->value;
}

// The navigation callback holds the shared state, so it sees later changes to it. The scripts, the
// download permission and the page-load captures come from the snapshot instead: changing
// allow_content_download in the state afterwards has no effect on a child already built.
shell::WebviewConfig child_config(const WebviewState& values, const SharedWebviewState& state,
                                  const shell::Channel& channel) {
  return shell::WebviewConfig{
      .label = values.label,
      .url = shell::WebviewUrl::external(values.url.text),
      .page_scripts = {restriction_script(), copy_script(values.allow_text_copy)},
      .on_navigation = [state, channel](const std::string& url) { return handle_on_navigation(state, url, channel); },
      .on_page_load =
          [channel, did_load = values.did_load, finished = values.finished_loads](const shell::PageLoadEvent& event) {
            handle_on_page_load(event, channel, did_load, *finished);
          },
      .on_download = [allow = values.allow_content_download](const shell::DownloadEvent&) { return allow; },
  };
}

}  // namespace

void CopyPermissions::set(const std::string& label, bool allowed) {
  std::lock_guard lock(mutex_);
  allowed_[label] = allowed;
}

void CopyPermissions::erase(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The map's std::less<> lets find take the view without building a string. An unknown label is
  // simply ignored.
  if (auto it = allowed_.find(label); it != allowed_.end()) allowed_.erase(it);
}

// A label with no entry is refused just like one set to false, so a child must be registered
// before its page can copy.
bool CopyPermissions::allowed(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = allowed_.find(label);
  return it != allowed_.end() && it->second;
}

// The service slot is filled last, after the window and its page exist. Any earlier error returns
// with the slot as it was.
std::expected<void, WebviewError> WebviewService::init(shell::App& app) {
  const auto state = app.state<AppState>();
  auto window = app.create_window({.label = std::string(constants::MAIN_LABEL),
                                   .title = constants::APP_NAME(),
                                   .inner_size = {1200, 800},
                                   .min_inner_size = shell::Size{690, 640}});
  if (!window) return std::unexpected(shell_error(Kind::WindowCreation, window.error()));
  shell::WebviewConfig page{
      .label = std::string(constants::MAIN_LABEL),
      .url = shell::WebviewUrl::app(std::string(constants::INDEX)),
      .page_scripts = {reload_keys_script()},
      .on_page_load =
          [loaded = std::weak_ptr<AppState>(state)](const shell::PageLoadEvent& event) {
            // The weak pointer keeps this callback from prolonging the life of AppState; once that
            // is gone, page loads are ignored.
            const auto owner = loaded.lock();
            // Only the first finished load sends. Reloading the main page finds the flag already
            // true and wakes no receiver again.
            if (owner && event.kind == shell::PageLoadEvent::Kind::Finished && !owner->main_page_loaded.borrow())
              owner->main_page_loaded.send(true);
          },
      .auto_resize = true};
  const auto size = get_window_size(**window);
  if (!size) return std::unexpected(size.error());
  if (auto added = (*window)->add_child(std::move(page), {0, 0}, *size); !added)
    return std::unexpected(shell_error(Kind::ChildAddition, added.error()));
  logger::insert_display_settings_metadata(app);

  // Taken only for the swap, so no window is built under this lock. emplace destroys a service
  // already in the slot, and the new one gets the state's own CopyPermissions object, the same one
  // the permission check of plugin commands reads.
  std::lock_guard lock(state->webview_mutex);
  state->webview_service.emplace(state->webview_copy);
  return {};
}

std::expected<void, WebviewError> WebviewService::create_webview(shell::App& app, shell::Window& window,
                                                                 shell::Channel channel, SharedWebviewState state) {
  // Working from a snapshot leaves the state unlocked during the shell calls below and for the
  // sizing step, which locks the same non-recursive mutex.
  const WebviewState values = copy_of(state);
  VK_INFO(kTarget, fmt::format("webview navigation status='started': url='{}'", shell::loggable_url(values.url.text)));
  send_load_event(channel, WebviewLoadEvent::Loading);
  auto timer = spawn_load_timeout_task(state, channel, *clock_);
  {
    // A handle already there is let go: its task runs on.
    std::lock_guard lock(values.did_load_handle->mutex);
    // The snapshot's handle points to the same slot as the state's, so closing the child later can
    // abort the timer stored here.
    values.did_load_handle->value.emplace(std::move(timer));
  }
  // Known before the first page runs a script; a label another web view carries keeps its rule
  // (the shell refuses a second web view of that label).
  const bool label_taken = find_child(app, values.label) != nullptr;
  if (!label_taken) copy_->set(values.label, values.allow_text_copy);
  // The child starts 0 by 0 at its top offset; its real size is worked out from the display mode
  // once it is attached.
  auto child = window.add_child(child_config(values, state, channel), {0, static_cast<std::int32_t>(values.top)},
                                {0, 0});
  if (!child) {
    // Undone only if this call set the rule. With a taken label the entry belongs to the web view
    // already there, and erasing it would take away that view's permission.
    if (!label_taken) copy_->erase(values.label);
    return std::unexpected(shell_error(Kind::ChildAddition, child.error()));
  }
  if (auto sized = update_webview_size_by_display_mode(app, window, state); !sized) return sized;
  // Tracking comes after attaching and sizing have succeeded. The key comes from the snapshot,
  // since the state is moved from here.
  webviews_[values.label] = std::move(state);
  return {};
}

std::expected<void, WebviewError> WebviewService::show_webview(shell::App& app, shell::Window& window,
                                                               const SharedWebviewState& state) {
  // The label is copied out in its own scope so that the lock is free again before the sizing call
  // at the end, which would otherwise deadlock on it.
  std::string label;
  {
    std::lock_guard lock(state->mutex);
    label = state->value.label;
  }
  const auto webview = find_child(app, label);
  if (!webview) return std::unexpected(Kind::WebviewRetrieval);
  if (auto shown = webview->show(); !shown) return std::unexpected(shell_error(Kind::WebviewShow, shown.error()));
  return update_webview_size_by_display_mode(app, window, state);
}

std::expected<void, WebviewError> WebviewService::hide_webview(shell::App& app, std::string_view label) {
  const auto webview = find_child(app, label);
  if (!webview) return std::unexpected(Kind::WebviewRetrieval);
  // Pausing comes first, and if the script cannot be run the child stays visible.
  if (auto paused = webview->evaluate_javascript(pause_video_script()); !paused)
    return std::unexpected(shell_error(Kind::ExecuteScript, paused.error()));
  if (auto hidden = webview->hide(); !hidden) return std::unexpected(shell_error(Kind::WebviewClosure, hidden.error()));
  return {};
}

// Stops at the first web view that cannot be hidden; those already handled stay hidden.
std::expected<void, WebviewError> WebviewService::hide_all_webviews(shell::Window& window) {
  for (const auto& webview : window.webviews()) {
    if (webview->label() == constants::MAIN_LABEL) continue;
    if (auto hidden = webview->hide(); !hidden)
      return std::unexpected(shell_error(Kind::WebviewClosure, hidden.error()));
  }
  return {};
}

// Closing an untracked label counts as success. For a tracked one the shell's close comes first:
// if it fails, the timer, the copy permission and the map entry are all left in place, so the call
// can be repeated.
std::expected<void, WebviewError> WebviewService::close_webview(shell::App& app, std::string_view label) {
  const auto tracked = webviews_.find(std::string(label));
  if (tracked == webviews_.end()) return {};
  const auto webview = find_child(app, label);
  if (!webview) return std::unexpected(Kind::WebviewRetrieval);
  if (auto closed = webview->close(); !closed)
    return std::unexpected(shell_error(Kind::WebviewClosure, closed.error()));
  abort_did_load_handle(tracked->second);
  copy_->erase(label);
  webviews_.erase(tracked);
  return {};
}

std::expected<void, WebviewError> WebviewService::close_all_webviews(shell::Window& window) {
  // Goes by the window's own list, not the map, so children that are not tracked are closed too;
  // only tracked ones have a timer to abort.
  for (const auto& webview : window.webviews()) {
    if (webview->label() == constants::MAIN_LABEL) continue;
    if (auto closed = webview->close(); !closed)
      return std::unexpected(shell_error(Kind::WebviewClosure, closed.error()));
    copy_->erase(webview->label());
    if (const auto tracked = webviews_.find(webview->label()); tracked != webviews_.end())
      abort_did_load_handle(tracked->second);
  }
  webviews_.clear();
  return {};
}

// An unknown label is success with nothing changed. The new mode is stored before resizing and
// stays stored if that fails, so the next show sizes the child by it.
std::expected<void, WebviewError> WebviewService::update_display_mode(shell::App& app, shell::Window& window,
                                                                      std::string_view label, DisplayMode mode) {
  const auto state = find(label);
  if (!state) return {};
  {
    std::lock_guard lock(state->mutex);
    state->value.display_mode = mode;
  }
  return update_webview_size_by_display_mode(app, window, state);
}

std::expected<void, WebviewError> WebviewService::navigate_back(shell::App& app, std::string_view label) {
  return step(app, label, true);
}

std::expected<void, WebviewError> WebviewService::navigate_forward(shell::App& app, std::string_view label) {
  return step(app, label, false);
}

// Moves the last entry of one list to the other and navigates to the page then last in history.
// The state stays locked meanwhile: the shell's navigate only posts to the main thread, where the
// navigation handler takes this lock later, so it never waits for it.
std::expected<void, WebviewError> WebviewService::step(shell::App& app, std::string_view label, bool back) {
  const auto state = find(label);
  if (!state) return {};
  std::lock_guard lock(state->mutex);
  auto& history = state->value.history;
  auto& forward = state->value.forward_history;
  // The last history entry is the current page, so going back needs at least two entries, while
  // going forward needs just one in the other list.
  if (back ? history.size() <= 1 : forward.empty()) return {};
  auto& from = back ? history : forward;
  auto& to = back ? forward : history;
  // With history A, B, C, going back moves C to the forward list and navigates to B; going forward
  // then returns C to history and navigates to it. Either way history is not empty when its last
  // entry is read.
  to.push_back(from.back());
  from.pop_back();
  return navigate_to(app, label, history.back());
}

SharedWebviewState WebviewService::find(std::string_view label) const {
  // The map has no transparent hash, so the lookup needs a real string as key.
  const auto it = webviews_.find(std::string(label));
  return it == webviews_.end() ? nullptr : it->second;
}

std::expected<void, WebviewError> WebviewService::update_webview_size_by_display_mode(shell::App& app,
                                                                                      shell::Window& window,
                                                                                      const SharedWebviewState& state) {
  std::string label;
  DisplayMode mode;
  std::uint32_t top;
  {
    // The three values are read under one lock so that they belong together, and it is released
    // before the window is asked for anything.
    std::lock_guard lock(state->mutex);
    label = state->value.label;
    mode = state->value.display_mode;
    top = state->value.top;
  }
  const auto webview = find_child(app, label);
  if (!webview) return std::unexpected(Kind::WebviewRetrieval);
  const auto inner = get_window_size(window);
  if (!inner) return std::unexpected(inner.error());
  // Modes other than full screen get half the width, rounded down: 1200 gives 600, and 1201 gives
  // 600 as well.
  const std::uint32_t width = mode == DisplayMode::FullScreen ? inner->width : inner->width >> 1;
  // A child placed below the window's bottom edge is 0 high.
  const std::uint32_t height = inner->height > top ? inner->height - top : 0;
  return set_webview_size(*webview, width, height);
}

std::expected<shell::Size, WebviewError> WebviewService::get_window_size(const shell::Window& window) {
  auto size = window.inner_size();
  if (!size) return std::unexpected(shell_error(Kind::WindowSizeRetrieval, size.error()));
  return *size;
}

std::expected<void, WebviewError> WebviewService::set_webview_size(shell::Webview& webview, std::uint32_t width,
                                                                   std::uint32_t height) {
  if (auto sized = webview.set_size({width, height}); !sized)
    return std::unexpected(shell_error(Kind::WebviewSizeSetting, sized.error()));
  return {};
}

std::expected<double, WebviewError> WebviewService::get_window_scale_factor(const shell::Window& window) {
  auto factor = window.scale_factor();
  if (!factor) return std::unexpected(shell_error(Kind::WindowScaleFactorRetrieval, factor.error()));
  return *factor;
}

std::expected<Url, WebviewError> WebviewService::parse_url(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(WebviewError(Kind::UrlParse, url.error()));
  return std::move(*url);
}

}  // namespace vk::app::service
