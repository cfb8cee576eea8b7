#include "process_hooks.h"

#include <fmt/format.h>

#include <csignal>
#include <mutex>

#include "lockdown-lite-plugin/commands.h"
#include "service/logger/logger_service.h"
#include "shell/app.h"
#include "shell/url_text.h"
#include "tracing/debug.h"
#include "tracing/tracing.h"
#include "url.h"

namespace vk::app {
namespace {

constexpr std::string_view kTarget = "app_lib";

std::mutex panic_app_mutex;
std::weak_ptr<shell::App> panic_app;

std::shared_ptr<shell::App> current_panic_app() {
  std::lock_guard lock(panic_app_mutex);
  return panic_app.lock();
}

// The fatal error's information in a debug form: its location and payload.
std::string describe(const runtime::PanicInfo& info) {
  std::string location = "None";
  if (info.location)
    location = fmt::format("Some(Location {{ file: {}, line: {}, column: {} }})",
                           tracing::quoted(info.location->file_name()), info.location->line(), info.location->column());
  return fmt::format("PanicInfo {{ payload: {}, location: {} }}", tracing::quoted(panic_payload(info)), location);
}

asio::awaitable<void> upload_after_crash(CrashUpload upload) {
  if (auto uploaded = co_await upload(); !uploaded)
    VK_ERROR(kTarget, "stream client log failed", tracing::field("error", uploaded.error()));
}

// The message goes to standard error first: until the logger is set up, and with no log output
// at all, it is the only trace of why the program ended.
void panic_hook(const CrashUpload& upload, const runtime::PanicInfo& info) {
  runtime::write_panic_line(info);
  VK_ERROR(kTarget, "Panicked: " + describe(info), tracing::field("exit_code", "crash"),
           tracing::field("payload", panic_payload(info)));
  if (auto app = current_panic_app()) app->spawn(upload_after_crash(upload));
}

// Launch arguments or URLs in their debug form as the log holds them, the whole list cut short too.
std::string loggable_list(const std::vector<std::string>& items) {
  constexpr std::size_t kLongestList = 16 * tracing::kClippedTextLimit;
  std::vector<std::string> logged;
  for (const auto& item : items) logged.push_back(loggable_argument(item));
  return tracing::clipped(tracing::debug_string(logged), kLongestList);
}

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "unknown";
  }
}

// The roll-back calls the executor in this process, not through its socket, which local programs
// can keep busy: from its start on, no operation starts any more, and every one that did before is
// stopped. Whatever it gives, the loop ends.
asio::awaitable<void> exit_after_signal(std::shared_ptr<shell::App> app, int signal) {
  VK_INFO(kTarget, "ending on a signal", tracing::field("signal", signal_name(signal)));
  if (auto released = co_await lockdown_lite_plugin::end_lockdown(); !released)
    VK_ERROR(kTarget, "failed to release the lockdown before ending", tracing::field("error", released.error()));
  app->exit(0);
}

}  // namespace

std::string panic_payload(const runtime::PanicInfo& info) { return info.message.value_or("Unknown panic payload"); }

void install_panic_hook(CrashUpload upload) {
  runtime::set_panic_hook([upload = std::move(upload)](const runtime::PanicInfo& info) { panic_hook(upload, info); });
}

void set_panic_app(std::weak_ptr<shell::App> app) {
  std::lock_guard lock(panic_app_mutex);
  panic_app = std::move(app);
}

std::string loggable_argument(const std::string& argument) {
  if (const auto url = Url::parse(argument)) return shell::loggable_url(url->text);
  if (const auto scheme = shell::url_scheme(argument))
    return fmt::format("<{}: URL that does not parse, {} bytes>", *scheme, argument.size());
  return fmt::format("<not a URL, {} bytes>", argument.size());
}

void LaunchLog::second_instance(const std::vector<std::string>& argv, const std::string& cwd) {
  VK_INFO_LIMITED(launches_, kTarget, "attempted to launch another instance of this app",
                  tracing::debug_field("argv", loggable_list(argv)), tracing::field("cwd", tracing::clipped(cwd)));
}

std::optional<std::vector<std::string>> deep_link_urls(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    const auto url = Url::parse(item.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(url->text);
  }
  return urls;
}

void LaunchLog::deep_link(std::uint32_t event_id, const nlohmann::json& payload) {
  const auto urls = deep_link_urls(payload);
  if (!urls) return;
  VK_INFO_LIMITED(deep_links_, kTarget, "received deep link", tracing::display_field("event_id", event_id),
                  tracing::debug_field("urls", loggable_list(*urls)));
}

ExitOnSignals::ExitOnSignals(const std::shared_ptr<shell::App>& app) : signals_(app->executor(), SIGTERM, SIGINT) {
  signals_.async_wait([app = std::weak_ptr(app)](const asio::error_code& error, int signal) {
    if (error) return;  // no longer watched
    if (auto running = app.lock()) running->spawn(exit_after_signal(running, signal));
  });
}

}  // namespace vk::app
