#pragma once
// The updater: asks an update feed whether a newer release exists, downloads its package,
// verifies the package's minisign signature against the configured public key and installs it
// by replacing the application's folder with the package's contents.
//
//   auto updater = updater_builder(app).endpoints({feed}).target("macos-universal").build();
//   auto update = co_await updater->check();           // none when nothing newer is offered
//   auto package = co_await (*update)->download(on_chunk, on_finish);
//   co_await (*update)->install(std::move(*package));  // verifies first
//
// The feed answers 204 (nothing offered) or a JSON release description: "version", "url",
// "signature" (the base64 of a minisign signature file) and optional "notes", "pub_date",
// "format". The signature's trusted comment must name the release's version ("version:1.2.3"
// among its fields), so that a validly signed older package cannot be offered as a newer one.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "shell/app.h"
#include "shell/error.h"

namespace vk::shell {

// Whether `candidate` (a feed's version) is newer than `current`; an error when either does not
// read as a version.
using VersionOrder =
    std::function<std::expected<bool, std::string>(std::string_view current, std::string_view candidate)>;

// Bounds of every request, so that a stalled server cannot hold the updater for good.
struct UpdaterLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` is abandoned.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
};

// The user agent of the updater's requests.
inline constexpr std::string_view updater_user_agent = "vk-shell-updater/1.0";

// A downloaded package: its bytes in an unnamed file of the temporary folder, hashed as they
// arrive (BLAKE2b-512, as minisign prehashes), so that neither the download nor the signature
// check holds the whole package in memory.
class Package {
 public:
  static std::expected<Package, Error> create();
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  std::expected<void, Error> append(std::string_view bytes);
  std::uint64_t size() const;
  // The file, open for reading and writing; its offset is wherever the last user left it.
  int fd() const;
  // The hash of the bytes appended so far.
  std::array<std::uint8_t, 64> hash() const;

 private:
  struct State;
  explicit Package(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Update {
 public:
  // One received piece of the body and the total length the response announced.
  using ChunkFn = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
  using FinishFn = std::function<void()>;

  std::string version;
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> format;

  // Fetches the package into a file, hashing it as it arrives. `on_chunk` runs for every piece
  // received and `on_finish` once the whole body has arrived; both run on the download's own
  // thread, one at a time, in order.
  asio::awaitable<std::expected<Package, Error>> download(ChunkFn on_chunk, FinishFn on_finish) const;
  // Verifies the package, then replaces the application's folder with its contents.
  asio::awaitable<std::expected<void, Error>> install(Package package) const;

 private:
  friend class Updater;
  std::string pubkey_;
  std::filesystem::path install_dir_;
  UpdaterLimits limits_;
};

class Updater {
 public:
  // Asks each endpoint in turn until one answers; the update when it offers a newer release.
  asio::awaitable<std::expected<std::optional<Update>, Error>> check() const;

 private:
  friend class UpdaterBuilder;
  std::vector<std::string> endpoints_;
  std::string target_;
  std::string current_version_;
  std::string pubkey_;
  std::filesystem::path install_dir_;
  UpdaterLimits limits_;
  VersionOrder newer_;
};

// Starts from the updater plugin's settings; every call overrides one of them.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(App& app);
  // URL templates: "{{target}}" and "{{current_version}}" are filled in.
  UpdaterBuilder& endpoints(std::vector<std::string> urls);
  UpdaterBuilder& target(std::string target);
  UpdaterBuilder& pubkey(std::string pubkey);
  UpdaterBuilder& install_dir(std::filesystem::path dir);
  UpdaterBuilder& limits(UpdaterLimits limits);
  UpdaterBuilder& version_order(VersionOrder order);
  // Fails when the plugin is not registered, no endpoint is given or an endpoint is not an
  // http(s) URL.
  std::expected<Updater, Error> build() const;

 private:
  std::optional<Error> missing_;
  Updater updater_;
};

inline UpdaterBuilder updater_builder(App& app) { return UpdaterBuilder(app); }

// The plugin "updater". `settings` is the application's updater member: "pubkey" (the base64 of a
// minisign public key file) is required. Packages are installed in place of the folder that holds
// the running program. The plugin offers no frontend command of its own.
Plugin updater_plugin(Json settings, VersionOrder order);

// The release description of a feed's answer: the texts "version", "url" and "signature", the
// optional "notes", "pub_date" and "format" as texts or null, and an http(s) package URL. Fails
// with ReleaseInvalid.
std::expected<Update, Error> read_release(std::string_view body);

// Checks a minisign signature (the base64 of a signature file) of `message` against a public key
// (the base64 of a public key file): the key id, the signature (prehashed or legacy), the global
// signature over the trusted comment, and that the trusted comment names `version`.
std::expected<void, Error> verify_signature(std::span<const std::uint8_t> message, std::string_view signature,
                                            std::string_view pubkey, std::string_view version);
// The same check of a downloaded package: a prehashed signature against the hash taken as the
// package arrived, a legacy one against the file's bytes.
std::expected<void, Error> verify_signature(const Package& package, std::string_view signature, std::string_view pubkey,
                                            std::string_view version);

// Replaces `dir` with the contents of the archive: extracted into a staging folder beside it
// (absolute paths, ".." and links leading outside refused), then swapped in by rename; the old
// folder is removed only once the new one is in place.
std::expected<void, Error> install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& dir);
std::expected<void, Error> install_archive(const Package& package, const std::filesystem::path& dir);

}  // namespace vk::shell
