#pragma once
// The application: its builder, plugins, managed state, runtime, windows, events and lifecycle.
//
//   auto app = vk::shell::Builder()
//                  .info({.identifier = "org.example.app", .product_name = "Example", .version = "1.0.0"})
//                  .manage(std::make_shared<MyState>())
//                  .plugin(vk::shell::store_plugin())
//                  .invoke_handler(my_command_table)
//                  .setup([](vk::shell::App& app) -> std::expected<void, std::string> {...})
//                  .build(vk::shell::make_gtk_backend());
//   return app ? app.value()->run().value_or(101) : 101;

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "shell/backend.h"
#include "shell/error.h"
#include "shell/types.h"
#include "shell/window.h"

namespace vk::shell {

class App;
class Invocation;

// A fatal error (the runtime's panic): it ends the current runtime task, or outside any task the
// process with exit status 101.
[[noreturn]] void fatal(std::string_view message);

using SetupFn = std::function<std::expected<void, std::string>(App&)>;
// Takes a call over and answers it (now or later); false leaves it untouched, and the shell then
// answers "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation&)>;
// Decides whether a plugin command may run for its sender.
using PermissionCheck = std::function<bool(const CallSite&)>;
using RunEventHook = std::function<void(App&, RunEvent)>;

struct Plugin {
  std::string name;
  SetupFn setup;              // run while the application is built, in registration order
  InvokeHandler router;       // receives "plugin:<name>|<command>" as <command>
  RunEventHook on_run_event;  // told of every run event
  Json page_values;           // placed in every page under plugins.<name>
};

struct AppInfo {
  std::string identifier = "org.vornekal.shell";  // names the application's directories
  std::string product_name = "Shell";
  std::string version = "0.0.0";
  std::string asset_scheme = "app";         // the scheme that serves the application's own files
  std::optional<Icon> default_window_icon;  // the icon of every window that brings none of its own
};

class App : public std::enable_shared_from_this<App> {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const { return info_; }

  // Managed state, one value per type. `state` treats a missing registration as fatal.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto value = try_state<T>();
    if (!value) fatal("state() called before manage() for given type");
    return value;
  }

  // The shell's multi-threaded runtime, on which asynchronous commands and plugin tasks run.
  vk::runtime::Runtime& runtime() { return *runtime_; }
  asio::any_io_executor executor() { return runtime_->executor(); }
  // Runs a task detached; a fatal error ends only that task and goes to the panic hook. Once the
  // application has ended (shutdown) the task is dropped unrun.
  void spawn(asio::awaitable<void> task);

  // The main thread runs the event loop; window and web-view work happens there.
  bool is_main_thread() const;
  // Queues `fn` for the main thread (or runs it at once on the main thread).
  std::expected<void, Error> run_on_main_thread(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for its result. Never call it from a task the main
  // thread waits for.
  template <class F>
  auto run_on_main_thread_wait(F fn) -> std::expected<std::invoke_result_t<F>, Error> {
    return call_on_main_thread(*backend_, std::move(fn));
  }

  // Windows built through the application, and their web views.
  std::expected<std::shared_ptr<Window>, Error> create_window(WindowConfig config);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Webview> webview(std::string_view label) const;

  // Emits an event to every listener: the pages' and the native ones.
  std::expected<void, Error> emit(std::string_view event, const Json& payload);
  // Native listeners of application events; they run on the emitting thread.
  std::uint32_t listen(std::string event, std::function<void(std::uint32_t event_id, const Json&)> handler);
  void unlisten(std::uint32_t event_id);

  // Ends the event loop with `code` once it gets to it. Safe from any thread.
  void exit(int code);
  // Runs the exit hooks, releases the single-instance guard, starts a new run of the same
  // program with the same arguments, environment and working directory (only the standard
  // descriptors carried over) and ends this process with status 0.
  [[noreturn]] void restart();

  // Runs the setup step and tells the plugins that the application is ready; `run` does this
  // once the loop has started (headless tests call it themselves and then pump).
  std::expected<void, Error> start();
  // Runs the event loop: the setup step once it has started, then until `exit` or the last
  // window closes; then ends the application (shutdown) before it returns. Returns the exit
  // status, or the setup step's error.
  std::expected<int, Error> run();
  // Ends the application where its owner waits for it: ends the main thread's jobs as the loop's
  // end does (a thread waiting for one gets EventLoopEnded), tells the plugins it is exiting
  // (unless the loop's end did), shuts the runtime down, so that every task still pending ends and
  // lets go of what it holds (the application among it), then releases the managed states, the
  // windows, the listeners and the plugins on the calling thread. Call it on the main thread once
  // the loop has ended (`run` does) or, for an application driven through `start`, when done with
  // it. Whoever lets go of the application last afterwards frees an empty shell. A later call
  // returns once the first has ended the application; a call from a thread of the application's
  // own runtime, which cannot wait for itself, is fatal before anything is done. The destructor
  // ends an application that was not ended, without telling the plugins.
  void shutdown();

  const std::shared_ptr<AssetProvider>& assets() const { return assets_; }
  Backend& backend() const { return *backend_; }

  struct Internals;
  Internals& internals() { return *internals_; }

 private:
  friend class Builder;
  App(AppInfo info, std::shared_ptr<Backend> backend, std::size_t threads);
  // The end of `shutdown`, with or without the plugins told.
  void end(bool tell_plugins);
  void release_parts();

  AppInfo info_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<AssetProvider> assets_;
  std::unique_ptr<vk::runtime::Runtime> runtime_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<Internals> internals_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& info(AppInfo info);
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return add_state([value](App& app) { app.manage(value); });
  }
  Builder& setup(SetupFn setup);
  // The handler of the application's own commands (those without "plugin:").
  Builder& invoke_handler(InvokeHandler handler);
  // The check of every plugin command. Without one, plugin commands are allowed only from the
  // application's own pages.
  Builder& permission_check(PermissionCheck check);
  // Application commands are accepted only from the application's own pages in window "main";
  // these names are accepted from every page as well.
  Builder& allow_from_any_page(std::string command);
  Builder& assets(std::shared_ptr<AssetProvider> provider);
  Builder& worker_threads(std::size_t count);

  // Builds the application on a back end: registers the managed states, then runs each plugin's
  // setup in registration order. A failing plugin setup fails the build.
  std::expected<std::shared_ptr<App>, Error> build(std::shared_ptr<Backend> backend);

 private:
  Builder& add_state(std::function<void(App&)> add);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vk::shell
