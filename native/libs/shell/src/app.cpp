#include "shell/app.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core.h"
#include "shell/assets.h"
#include "shell/paths.h"
#include "shell/plugins.h"

namespace vk::shell {

void fatal(std::string_view message) { vk::runtime::panic(std::string(message)); }

std::uint32_t App::Internals::listen_page(std::string event, const std::shared_ptr<Webview>& webview,
                                          std::uint64_t page_generation, std::uint32_t handler) {
  std::lock_guard lock(listeners_mutex);
  auto id = next_event_id++;
  listeners.emplace(id, detail::Listener{std::move(event), detail::PageListener{webview, page_generation, handler}});
  return id;
}

void App::Internals::unlisten(std::uint32_t event_id, const Webview* only_of) {
  std::lock_guard lock(listeners_mutex);
  auto it = listeners.find(event_id);
  if (it == listeners.end()) return;
  if (only_of) {
    const auto* page = std::get_if<detail::PageListener>(&it->second.target);
    if (!page || page->webview.lock().get() != only_of) return;
  }
  listeners.erase(it);
}

const Plugin* App::Internals::plugin(std::string_view name) const {
  for (const auto& plugin : plugins)
    if (plugin.name == name) return &plugin;
  return nullptr;
}

void App::Internals::run_event(App& app, RunEvent event) {
  for (const auto& plugin : plugins)
    if (plugin.on_run_event) plugin.on_run_event(app, event);
}

App::App(AppInfo info, std::shared_ptr<Backend> backend, std::size_t threads)
    : info_(std::move(info)),
      backend_(std::move(backend)),
      runtime_(std::make_unique<vk::runtime::Runtime>(threads)),
      internals_(std::make_unique<Internals>()) {
  internals_->host = detail::make_core_host(*this);
  internals_->plugins = detail::builtin_modules();
}

// Nothing holds the application any more, so no plugin is told: a hook could not take hold of it.
App::~App() { end(false); }

void App::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(internals_->lifecycle_mutex);
  if (internals_->spawns_refused) return;
  runtime_->spawn_detached(std::move(task));
}

void App::shutdown() { end(true); }

// One thread ends the application; any other waits until it has ended. A thread of the runtime
// cannot wait for the runtime's end: it is refused before anything is done, or, while the end
// (which waits for it) is under way, it returns at once, as does the ending thread when what it
// ends or releases asks again.
void App::end(bool tell_plugins) {
  auto& internals = *internals_;
  const bool on_own_runtime = vk::runtime::Runtime::try_current() == runtime_.get();
  {
    std::unique_lock lock(internals.lifecycle_mutex);
    if (internals.ender) {
      if (!on_own_runtime && *internals.ender != std::this_thread::get_id())
        internals.lifecycle_changed.wait(lock, [&] { return internals.ended; });
      return;
    }
    if (!on_own_runtime) internals.ender = std::this_thread::get_id();
  }
  if (on_own_runtime)
    fatal("the application was ended from a thread of its own runtime: its owner must end it (App::shutdown)");
  // As at the loop's end (which `run` has had): a thread waiting for a main-thread job that
  // nobody will run would hold the runtime's end up for ever.
  backend_->end_jobs();
  if (tell_plugins && !internals.exit_hooks_run.exchange(true)) internals.run_event(*this, RunEvent::Exiting);
  {
    std::lock_guard lock(internals.lifecycle_mutex);
    internals.spawns_refused = true;
  }
  runtime_->shutdown();
  release_parts();
  backend_->application_ended();
  {
    std::lock_guard lock(internals.lifecycle_mutex);
    internals.ended = true;
  }
  internals.lifecycle_changed.notify_all();
}

// What the application holds goes here, on the ending thread, outside the locks: what goes may
// still look the application up.
void App::release_parts() {
  decltype(states_) states;
  {
    std::lock_guard lock(state_mutex_);
    states.swap(states_);
  }
  decltype(internals_->windows) windows;
  {
    std::lock_guard lock(internals_->windows_mutex);
    windows.swap(internals_->windows);
  }
  decltype(internals_->listeners) listeners;
  {
    std::lock_guard lock(internals_->listeners_mutex);
    listeners.swap(internals_->listeners);
  }
  auto plugins = std::exchange(internals_->plugins, {});
  auto setup = std::exchange(internals_->setup, {});
  auto invoke_handler = std::exchange(internals_->invoke_handler, {});
  auto permission_check = std::exchange(internals_->permission_check, {});
  auto refusals = std::exchange(internals_->refusals, nullptr);
  windows.clear();
  states.clear();
  // Last, once no page is left to call: what they hold back is logged as they go.
  refusals.reset();
}

bool App::is_main_thread() const { return backend_->is_main_thread(); }

std::expected<void, Error> App::run_on_main_thread(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return {};
  }
  if (!backend_->post(std::move(fn))) return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  return {};
}

std::expected<std::shared_ptr<Window>, Error> App::create_window(WindowConfig config) {
  if (window(config.label)) return std::unexpected(Error{ErrorCode::DuplicateLabel, config.label});
  if (!config.icon) config.icon = info_.default_window_icon;
  if (config.icon && (config.icon->width == 0 || config.icon->height == 0 ||
                      config.icon->rgba.size() != std::size_t{config.icon->width} * config.icon->height * 4))
    return std::unexpected(Error{ErrorCode::WindowCreation, "the icon's pixel data does not match its size"});
  auto created = run_on_main_thread_wait([&] { return backend_->create_window(config); });
  if (!created) return std::unexpected(created.error());
  if (!*created) return std::unexpected(created->error());
  std::lock_guard lock(internals_->windows_mutex);
  internals_->windows.push_back(**created);
  return **created;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(internals_->windows_mutex);
  for (const auto& window : internals_->windows)
    if (window->label() == label && !window->is_closed()) return window;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(internals_->windows_mutex);
  std::vector<std::shared_ptr<Window>> open;
  for (const auto& window : internals_->windows)
    if (!window->is_closed()) open.push_back(window);
  return open;
}

std::shared_ptr<Webview> App::webview(std::string_view label) const {
  for (const auto& window : windows())
    for (const auto& webview : window->webviews())
      if (webview->label() == label && !webview->is_closed()) return webview;
  return nullptr;
}

std::expected<void, Error> App::emit(std::string_view event, const Json& payload) {
  if (!detail::valid_event_name(event)) return std::unexpected(Error{ErrorCode::InvalidEventName, std::string(event)});
  std::vector<std::pair<std::uint32_t, detail::Listener>> targets;
  {
    std::lock_guard lock(internals_->listeners_mutex);
    for (const auto& [id, listener] : internals_->listeners)
      if (listener.event == event) targets.emplace_back(id, listener);
  }
  for (const auto& [id, listener] : targets) {
    if (const auto* native = std::get_if<detail::NativeListener>(&listener.target)) {
      native->handler(id, payload);
      continue;
    }
    const auto& page = std::get<detail::PageListener>(listener.target);
    auto webview = page.webview.lock();
    if (!webview || webview->is_closed() || webview->page_generation() != page.page_generation) {
      internals_->unlisten(id);
      continue;
    }
    (void)webview->deliver(EventMessage{page.handler, std::string(event), id, payload});
  }
  return {};
}

std::uint32_t App::listen(std::string event, std::function<void(std::uint32_t, const Json&)> handler) {
  std::lock_guard lock(internals_->listeners_mutex);
  auto id = internals_->next_event_id++;
  internals_->listeners.emplace(id, detail::Listener{std::move(event), detail::NativeListener{std::move(handler)}});
  return id;
}

void App::unlisten(std::uint32_t event_id) { internals_->unlisten(event_id); }

void App::exit(int code) { backend_->quit(code); }

namespace {

std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Starts the program anew as a child with the same arguments, environment and working
// directory. posix_spawn closes every descriptor above standard error in the child, which is
// single-threaded from its start to the exec: a descriptor another thread of ours opens
// meanwhile, close-on-exec or not, stays in this process.
std::expected<void, int> spawn_own_program() {
  auto args = own_command_line();
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (int failed = ::posix_spawn_file_actions_init(&actions); failed != 0) return std::unexpected(failed);
  int failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  if (failed == 0) failed = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::unexpected(failed);
  return {};
}

}  // namespace

void App::restart() {
  if (!internals_->exit_hooks_run.exchange(true)) internals_->run_event(*this, RunEvent::Exiting);
  // The new run checks for a first instance at once; holding the guard here would make it hand
  // its launch to this ending run and quit.
  if (auto guard = try_state<SingleInstance>()) guard->release();
  std::fflush(nullptr);  // what this run wrote comes before what the new one writes
  if (auto started = spawn_own_program(); !started)
    fatal(fmt::format("restart failed: cannot execute the program anew (errno {})", started.error()));
  // Ends at once: the new run owns the application's files and sockets now, and no exit handler,
  // static destructor or thread of this run may touch them.
  ::_exit(0);
}

std::expected<void, Error> App::start() {
  if (internals_->started.exchange(true)) return {};
  if (internals_->setup) {
    auto result = internals_->setup(*this);
    if (!result) return std::unexpected(Error{ErrorCode::SetupFailed, result.error()});
  }
  internals_->run_event(*this, RunEvent::Ready);
  return {};
}

std::expected<int, Error> App::run() {
  std::optional<Error> setup_error;
  int code = backend_->run([&] {
    if (auto started = start(); !started) {
      setup_error = started.error();
      backend_->quit(101);
    }
  });
  shutdown();
  if (setup_error) return std::unexpected(*setup_error);
  return code;
}

struct Builder::Parts {
  AppInfo info;
  std::vector<Plugin> plugins;
  std::vector<std::function<void(App&)>> states;
  SetupFn setup;
  InvokeHandler invoke_handler;
  PermissionCheck permission_check;
  std::set<std::string, std::less<>> allowed_from_any_page;
  std::shared_ptr<AssetProvider> assets;
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::info(AppInfo info) {
  parts_->info = std::move(info);
  return *this;
}
Builder& Builder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::add_state(std::function<void(App&)> add) {
  parts_->states.push_back(std::move(add));
  return *this;
}
Builder& Builder::setup(SetupFn setup) {
  parts_->setup = std::move(setup);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::permission_check(PermissionCheck check) {
  parts_->permission_check = std::move(check);
  return *this;
}
Builder& Builder::allow_from_any_page(std::string command) {
  parts_->allowed_from_any_page.insert(std::move(command));
  return *this;
}
Builder& Builder::assets(std::shared_ptr<AssetProvider> provider) {
  parts_->assets = std::move(provider);
  return *this;
}
Builder& Builder::worker_threads(std::size_t count) {
  parts_->threads = std::max<std::size_t>(1, count);
  return *this;
}

std::expected<std::shared_ptr<App>, Error> Builder::build(std::shared_ptr<Backend> backend) {
  std::shared_ptr<App> app(new App(std::move(parts_->info), std::move(backend), parts_->threads));
  auto& internals = app->internals();
  internals.setup = std::move(parts_->setup);
  internals.invoke_handler = std::move(parts_->invoke_handler);
  internals.permission_check = std::move(parts_->permission_check);
  internals.allowed_from_any_page = std::move(parts_->allowed_from_any_page);
  app->assets_ = std::move(parts_->assets);
  app->backend_->attach(*internals.host);
  for (auto& add : parts_->states) add(*app);
  for (auto& plugin : parts_->plugins) internals.plugins.push_back(std::move(plugin));
  for (const auto& plugin : internals.plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*app); !done)
      return std::unexpected(Error{ErrorCode::PluginSetupFailed, plugin.name + ": " + done.error()});
  }
  return app;
}

}  // namespace vk::shell
