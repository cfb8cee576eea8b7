#pragma once
// The shell core's private parts: what App keeps besides its public members.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/commands.h"
#include "tracing/rate_limit.h"

namespace vk::shell::detail {

extern const std::string_view bridge_script;

bool valid_event_name(std::string_view name);
std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view request_path);
Origin classify_origin(const std::string& url, const std::string& asset_scheme);

// The built-in modules reached as "plugin:app|...", "plugin:event|..." and "plugin:window|...".
std::vector<Plugin> builtin_modules();

struct NativeListener {
  std::function<void(std::uint32_t, const Json&)> handler;
};
struct PageListener {
  std::weak_ptr<Webview> webview;
  std::uint64_t page_generation = 0;
  std::uint32_t handler = 0;
};
struct Listener {
  std::string event;
  std::variant<NativeListener, PageListener> target;
};

// The host through which the back end reaches this application.
std::unique_ptr<Host> make_core_host(App& app);

}  // namespace vk::shell::detail

namespace vk::shell {

struct App::Internals {
  std::vector<Plugin> plugins;  // built-in modules first, then registration order
  SetupFn setup;
  InvokeHandler invoke_handler;
  PermissionCheck permission_check;
  std::set<std::string, std::less<>> allowed_from_any_page;
  std::unique_ptr<Host> host;

  std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window>> windows;

  std::mutex listeners_mutex;
  std::map<std::uint32_t, detail::Listener> listeners;
  std::uint32_t next_event_id = 1;

  std::atomic<bool> started{false};
  std::atomic<bool> exit_hooks_run{false};
  // The application's end, carried out by one thread (`ender`): spawns are refused once its
  // runtime begins to end, and other callers wait until it has `ended`.
  std::mutex lifecycle_mutex;
  std::condition_variable lifecycle_changed;
  std::optional<std::thread::id> ender;
  bool spawns_refused = false;
  bool ended = false;

  // Refused page calls, logged at a bounded rate. They go with the application's other parts at
  // its end, logging what they hold back while the log's writers are still there.
  struct RefusalLimits {
    tracing::RateLimit from_sub_frames;
    tracing::RateLimit outside_main;
  };
  std::unique_ptr<RefusalLimits> refusals = std::make_unique<RefusalLimits>();

  // Adds a listener of the page with this generation; answers the event id.
  std::uint32_t listen_page(std::string event, const std::shared_ptr<Webview>& webview, std::uint64_t page_generation,
                            std::uint32_t handler);
  // Removes a listener; a page may remove only its own.
  void unlisten(std::uint32_t event_id, const Webview* only_of = nullptr);
  const Plugin* plugin(std::string_view name) const;
  void run_event(App& app, RunEvent event);
};

}  // namespace vk::shell
