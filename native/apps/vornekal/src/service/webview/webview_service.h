#pragma once
// The web-view service: the main window with the embedded frontend, and the labelled child web
// views that the frontend opens inside it for outside resources.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app-errors/webview_error.h"
#include "runtime/time.h"
#include "service/webview/webview_models.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace vk::shell {
class App;
}

namespace vk::app::service {

using app_errors::WebviewError;

// Which child web views may put text on the approved clipboard, by label. The permission check of
// plugin commands reads it on the main thread, so it has a lock of its own and never waits for
// the web-view slot, which commands hold while they wait for the main thread.
class CopyPermissions {
 public:
  void set(const std::string& label, bool allowed);
  void erase(std::string_view label);
  bool allowed(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool, std::less<>> allowed_;
};

class WebviewService {
 public:
  explicit WebviewService(std::shared_ptr<CopyPermissions> copy = std::make_shared<CopyPermissions>(),
                          runtime::Clock& clock = runtime::default_clock())
      : copy_(std::move(copy)), clock_(&clock) {}

  // Builds window "main" titled APP_NAME showing the embedded page INDEX (1200x800, at least
  // 690x640) with the reload keys blocked, records the display settings in the log metadata,
  // and puts a new, empty service into AppState's web-view slot.
  static std::expected<void, WebviewError> init(shell::App& app);

  // Builds the child web view of a new state, attaches and sizes it, then tracks it.
  std::expected<void, WebviewError> create_webview(shell::App& app, shell::Window& window, shell::Channel channel,
                                                   SharedWebviewState state);
  std::expected<void, WebviewError> close_webview(shell::App& app, std::string_view label);
  std::expected<void, WebviewError> close_all_webviews(shell::Window& window);
  std::expected<void, WebviewError> update_display_mode(shell::App& app, shell::Window& window, std::string_view label,
                                                        DisplayMode mode);
  // Steps in the child's own history; nothing to step over is success.
  std::expected<void, WebviewError> navigate_back(shell::App& app, std::string_view label);
  std::expected<void, WebviewError> navigate_forward(shell::App& app, std::string_view label);

  // The tracked state of a label, or nullptr.
  SharedWebviewState find(std::string_view label) const;
  std::size_t tracked() const { return webviews_.size(); }
  // The clock of the load timers of children created from now on.
  void set_clock(runtime::Clock& clock) { clock_ = &clock; }

  // Shows a hidden child again and sizes it for its display mode.
  static std::expected<void, WebviewError> show_webview(shell::App& app, shell::Window& window,
                                                        const SharedWebviewState& state);
  // Pauses the child's first video, then hides it.
  static std::expected<void, WebviewError> hide_webview(shell::App& app, std::string_view label);
  // Hides every web view of the window but the main one, tracked or not; pauses nothing.
  static std::expected<void, WebviewError> hide_all_webviews(shell::Window& window);

  static std::expected<void, WebviewError> update_webview_size_by_display_mode(shell::App& app, shell::Window& window,
                                                                               const SharedWebviewState& state);
  static std::expected<shell::Size, WebviewError> get_window_size(const shell::Window& window);
  static std::expected<void, WebviewError> set_webview_size(shell::Webview& webview, std::uint32_t width,
                                                            std::uint32_t height);
  static std::expected<double, WebviewError> get_window_scale_factor(const shell::Window& window);
  static std::expected<Url, WebviewError> parse_url(std::string_view text);

 private:
  std::expected<void, WebviewError> step(shell::App& app, std::string_view label, bool back);

  std::unordered_map<std::string, SharedWebviewState> webviews_;
  std::shared_ptr<CopyPermissions> copy_;
  runtime::Clock* clock_;
};

}  // namespace vk::app::service
