#pragma once
// The rules that keep a child web view on its resource: the navigation handler with the
// root-domain rule, the history step into the shell, the page-load handler and the 10 s timer of
// the first load, and the page scripts every child page runs first.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app-errors/webview_error.h"
#include "runtime/time.h"
#include "service/webview/webview_models.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/window.h"

namespace vk::app::service {

using app_errors::WebviewError;

// What a child page whose copying is forbidden logs at info level when it is asked to copy; the
// only log message the application takes from pages other than its own.
inline constexpr std::string_view kCopyAttemptMessage = "Attempt to copy when allowExternalPaste = false";

// How long a child's first page load may take before the frontend hears Error.
inline constexpr std::chrono::seconds kLoadTimeout{10};

// The root domain of the URL's host ("docs.example.com" → "example.com", "shop.example.com.au" →
// "com.au"); none for an IP address, a URL without host, or a host the pattern does not match.
std::optional<std::string> get_root_domain(const Url& url);

// Whether the serialised URL contains one of the media markers ("mp4", "webm", ...) anywhere.
bool is_media_url(const Url& url);

// Sends one load event; a frontend that has dropped the channel is no failure.
void send_load_event(const shell::Channel& channel, WebviewLoadEvent event);

// Decides one navigation of a child by its restriction against its reference URL, and records an
// allowed one in its history (the newest kHistoryLimit entries). Runs on the main thread.
bool handle_on_navigation(const SharedWebviewState& state, const Url& next, const shell::Channel& channel);
// The shell's handler: a URL that does not parse is refused like any other outside one.
bool handle_on_navigation(const SharedWebviewState& state, const std::string& next, const shell::Channel& channel);

// Marks the first load done and sends Success for every finished page load, logged at the rate
// `finished_loads` (the child's own) allows. Runs on the main thread.
void handle_on_page_load(const shell::PageLoadEvent& event, const shell::Channel& channel, const DidLoad& did_load,
                         tracing::RateLimit& finished_loads);

// Starts the task that sends Error when the child's first load has not finished after
// kLoadTimeout on `clock`.
runtime::JoinHandle<void> spawn_load_timeout_task(SharedWebviewState state, shell::Channel channel,
                                                  runtime::Clock& clock);

// Stops the child's load-timeout task, when it still has one.
void abort_did_load_handle(const SharedWebviewState& state);

// The child web view with this label: any web view of the application but the main one.
std::shared_ptr<shell::Webview> find_child(const shell::App& app, std::string_view label);

// Navigates the labelled child web view to `url`, or reloads its current
// page as the shell reports it. The navigation handler decides and records the navigation.
std::expected<void, WebviewError> navigate_to(shell::App& app, std::string_view label, const std::optional<Url>& url);

// The page scripts: the reload keys (the main web view's only script), the restrictions of every
// child page, and the copy rule chosen by the child's `allow_text_copy`.
const std::string& reload_keys_script();
const std::string& restriction_script();
const std::string& copy_script(bool allow_text_copy);
// Pauses the page's first video element.
const std::string& pause_video_script();

}  // namespace vk::app::service
