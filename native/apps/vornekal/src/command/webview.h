#pragma once
// The web-view commands: open, show, hide, close and resize the child web views, and move them
// in their own history. Each answers null or the web-view error's message.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app-errors/webview_error.h"
#include "service/webview/webview_models.h"
#include "shell/invoke.h"

namespace vk::app::command {

using WebviewResult = std::expected<void, app_errors::WebviewError>;

// Creates the labelled child, or shows the one already open with the new display mode and `top`.
WebviewResult open_webview(const shell::Invocation& inv, shell::Channel on_event,
                           const service::OpenWebviewRequest& payload);
WebviewResult close_webview(const shell::Invocation& inv, const std::string& label);
WebviewResult close_all_webviews(const shell::Invocation& inv);
WebviewResult update_display_mode(const shell::Invocation& inv, const std::string& label, service::DisplayMode mode);
WebviewResult navigate_back(const shell::Invocation& inv, const std::string& label);
WebviewResult navigate_forward(const shell::Invocation& inv, const std::string& label);

// Synchronous: they run in the dispatch on the main thread and take no lock of the service.
WebviewResult hide_webview(const shell::Invocation& inv, const std::string& label);
WebviewResult hide_all_webviews(const shell::Invocation& inv);
WebviewResult navigate_home(const shell::Invocation& inv, const std::string& label, const std::string& url);
WebviewResult refresh(const shell::Invocation& inv, const std::string& label);

// The payload's `top` in physical pixels: multiplied by the window's scale factor cut to a whole
// number (clamped to 0 .. 2^32-1), in wrapping 32-bit arithmetic.
std::uint32_t physical_top(std::uint32_t top, double scale_factor);

}  // namespace vk::app::command
