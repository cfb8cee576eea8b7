#pragma once
// The shell's platform plugins: the key-value store, deep links, OS values and the
// single-instance guard; the updater plugin is in shell/updater.h.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/updater.h"

namespace vk::shell {

// ---- key-value store: "store" ----

// One JSON key-value file: an object of the keys, written with two-space indentation.
class Store {
 public:
  // Reads the file; a missing file is an empty store, an unreadable one an error.
  static std::expected<std::shared_ptr<Store>, Error> open(std::filesystem::path file);

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool erase(const std::string& key);
  void clear();
  // Writes the file atomically (mode 0600).
  std::expected<void, Error> save() const;
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit Store(std::filesystem::path file, Json entries) : file_(std::move(file)), entries_(std::move(entries)) {}
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json entries_;
};

// Commands `load` {path} → resource id, `get` {rid, key} → [value, exists], `set` {rid, key,
// value}, `delete` {rid, key} → existed, `save` {rid}, `clear` {rid}. The path is one file name
// in the application's local data directory. Every change is written at once.
Plugin store_plugin();

// ---- single instance ----

struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
};

// Other parts of the application that want to hear of later launches (managed state of the
// single-instance plugin).
class LaunchObservers {
 public:
  void observe(std::function<void(const Launch&)> observer);
  void notify(const Launch& launch);

 private:
  std::mutex mutex_;
  std::vector<std::function<void(const Launch&)>> observers_;
};

// Limits of a launch hand-over.
struct HandOverLimits {
  // The first instance: for one connection to deliver its launch and take the answer.
  std::chrono::milliseconds connection{5000};
  // A later launch: to reach the first instance, send and have its answer.
  std::chrono::milliseconds hand_over{10000};
  // The first instance: the most connections it serves at once. One more takes the place of the
  // connection that has waited longest for its launch; with none waiting, it waits for room.
  std::size_t max_connections = 64;
  // The first instance: refused hand-overs of one kind are logged in full once in this interval,
  // and the others only counted.
  std::chrono::milliseconds log_interval{60000};
};

// The most a launch's arguments and working directory may take on the way to the first instance.
inline constexpr std::size_t max_hand_over_bytes = 1 << 20;

// The first instance holds a lock file and listens on a socket, both in a private directory;
// a later launch finds the lock taken, hands its arguments and working directory over the
// socket and is told to end. Peers of another user are refused. Connections are served side by
// side, each within its time limit; the listener keeps going through resource shortages until
// the guard is released.
class SingleInstance {
 public:
  ~SingleInstance();
  // The guard when this is the first instance; nullptr when the first one took the launch. A
  // launch the first one refuses (too large) or that it does not take in time is an error that
  // says why.
  static std::expected<std::unique_ptr<SingleInstance>, Error> acquire(const std::filesystem::path& dir, Launch own,
                                                                       std::function<void(Launch)> on_launch,
                                                                       HandOverLimits limits = {});
  // Gives the guard up: stops listening, removes the socket and unlocks, so that the next launch
  // becomes the first instance. The destructor does the same; later calls do nothing.
  void release();

 private:
  struct Listener;
  SingleInstance();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  std::unique_ptr<Listener> listener_;
};

// Guards the application's runtime directory. Later launches reach `callback` and the observers
// on the main thread, in arrival order, once the setup step has run (those that arrive during
// start-up wait until then). A later launch itself ends with status 0 during its setup; when it
// cannot be handed over, or the directory cannot be made private, the setup fails and says why
// on standard error and in the log.
Plugin single_instance_plugin(std::function<void(App&, const Launch&)> callback);

// ---- deep links: "deep-link" ----

// `get_current` answers the URLs of the schemes of the newest launch (or null) and takes them; a
// later launch with such URLs emits "deep-link://new-url" with their list, unless an event is
// out whose URLs have not been taken yet: then the newer launch only replaces them. On setup the
// schemes are registered for this program through a desktop entry and the user's default handlers.
Plugin deep_link_plugin(std::vector<std::string> schemes);
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// ---- OS values: "os" ----

// Places {"platform", "arch"} in every page; the platform is a setting (the system's target).
Plugin os_plugin(std::string platform = "macos");

}  // namespace vk::shell
