// The single-instance plugin: the guard in the application's runtime directory, and the delivery
// of later launches to the application once it is ready for them.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "shell/paths.h"
#include "shell/plugins.h"
#include "tracing/tracing.h"

namespace vk::shell {
namespace {

Launch own_launch() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Launch launch;
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    launch.argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  launch.cwd = std::filesystem::current_path(ec).string();
  return launch;
}

// Later launches that arrive while the application starts wait here until its setup step has
// installed what hears of them (the log, the deep-link listener); then they go out in order.
struct LaunchQueue {
  std::mutex mutex;
  bool ready = false;
  std::vector<Launch> held;
};

// Start-up cannot go on: said on standard error, since the log may not be set up yet, and in the
// log for when it is.
std::unexpected<std::string> cannot_start(const App& app, std::string why) {
  VK_ERROR("shell", "the single-instance guard cannot start", tracing::field("error", why));
  std::fputs(fmt::format("{}: {}\n", app.info().product_name, why).c_str(), stderr);
  std::fflush(stderr);
  return std::unexpected(std::move(why));
}

}  // namespace

Plugin single_instance_plugin(std::function<void(App&, const Launch&)> callback) {
  auto queue = std::make_shared<LaunchQueue>();
  auto deliver = [callback](App& app, const Launch& launch) {
    if (callback) callback(app, launch);
    if (auto observers = app.try_state<LaunchObservers>()) observers->notify(launch);
  };
  return {.name = "single-instance",
          .setup = [queue, deliver](App& app) -> std::expected<void, std::string> {
            app.manage(std::make_shared<LaunchObservers>());
            auto dir = app_dir(app.info(), AppDir::Runtime);
            if (!dir) return cannot_start(app, "no folder for the single-instance lock: " + dir.error().message());
            if (auto made = ensure_private_dir(*dir); !made)
              return cannot_start(
                  app, "the folder for the single-instance lock cannot be made private: " + made.error().detail);
            std::weak_ptr<App> weak = app.shared_from_this();
            auto guard = SingleInstance::acquire(*dir, own_launch(), [weak, queue, deliver](Launch launch) {
              {
                std::lock_guard lock(queue->mutex);
                if (!queue->ready) {
                  queue->held.push_back(std::move(launch));
                  return;
                }
              }
              if (auto app = weak.lock())
                (void)app->run_on_main_thread([weak, deliver, launch] {
                  if (auto app = weak.lock()) deliver(*app, launch);
                });
            });
            if (!guard) {
              const Error& error = guard.error();
              return cannot_start(app, "this launch could not be handed to the running instance: " +
                                           (error.code == ErrorCode::Unavailable ? error.detail : error.message()));
            }
            if (!*guard) {
              // The first instance has the launch now. Ends at once: the runtime's threads run,
              // so no static destructors.
              std::fflush(nullptr);
              ::_exit(0);
            }
            app.manage(std::shared_ptr<SingleInstance>(std::move(*guard)));
            return {};
          },
          .on_run_event =
              [queue, deliver](App& app, RunEvent event) {
                if (event != RunEvent::Ready) return;
                std::vector<Launch> held;
                {
                  std::lock_guard lock(queue->mutex);
                  queue->ready = true;
                  held.swap(queue->held);
                }
                for (const Launch& launch : held) deliver(app, launch);
              }};
}

}  // namespace vk::shell
