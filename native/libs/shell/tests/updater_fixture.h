/*
 * Builds a headless application at version 1.0.0 and starts a new server for each test, while the
 * temporary folder and the two signing keys are made once per suite. A test puts replies on the
 * server, gets an Updater or an Update that was already offered, and drives its coroutines to
 * their end with run(). Feed answers carry the server's own address, so they can be made only
 * after SetUp has stored the server.
 */
#pragma once
// The updater's tests share one fixture: an application with the updater plugin, a loopback HTTP
// server for the feed and the package, and minisign keys made for the test run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "http_test_server/http_test_server.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "shell/updater.h"
#include "update_packages/update_packages.h"

namespace vk::shell::testing {

namespace fs = std::filesystem;
using http_test_server::HttpTestServer;
using http_test_server::Response;
using update_packages::MinisignKey;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened reads as an empty text, with no error.
inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& file, std::string_view content) {
  std::ofstream(file, std::ios::binary) << content;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Versions of the form "a.b.c" compared number by number.
inline std::expected<bool, std::string> dotted_newer(std::string_view current, std::string_view candidate) {
  auto parse = [](std::string_view text) -> std::optional<std::array<int, 3>> {
    std::array<int, 3> parts{};
    char dot1 = 0, dot2 = 0;
    std::istringstream in{std::string(text)};
    // The last number has to run into the end of the text, which sets eof. "1.0.0" passes;
    // "1.0.0-beta" stops at the dash, "1.0" lacks the second dot and "two" fails at the first
    // number.
    if (!(in >> parts[0] >> dot1 >> parts[1] >> dot2 >> parts[2]) || dot1 != '.' || dot2 != '.' || !in.eof())
      return std::nullopt;
    return parts;
  };
  const auto a = parse(current);
  const auto b = parse(candidate);
  // When both texts are malformed, the candidate is the one named.
  if (!a || !b) return std::unexpected("invalid version " + std::string(b ? current : candidate));
  // Arrays compare from the first element on, as numbers: 1.0.10 is newer than 1.0.9, and equal
  // versions give false.
  return *b > *a;
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("vk-updater-test-" + std::to_string(::getpid()));
    signer_ = new MinisignKey(root_ / "key");
    other_signer_ = new MinisignKey(root_ / "other-key");
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_signer_;
    fs::remove_all(root_);
  }

  void SetUp() override {
    auto server = HttpTestServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // root_ is shared by the suite, so the counter gives each test an install folder of its own.
    install_dir_ = root_ / ("app-" + std::to_string(++count_)) / "Vornekal";
    fs::create_directories(install_dir_);
    write_file(install_dir_ / "old-file", "old");
    auto app = Builder()
                   .info({.version = "1.0.0"})
                   .plugin(updater_plugin(Json{{"pubkey", signer_->pubkey()}}, dotted_newer))
                   .worker_threads(2)
                   .build(backend_);
    ASSERT_TRUE(app) << app.error().message();
    app_ = *app;
  }

  // With the target set here and the application's version, the default endpoint becomes
  // /feed/macos-universal/1.0.0, the path on which offered() puts its answer.
  std::expected<Updater, Error> updater(std::string endpoint = "/feed/{{target}}/{{current_version}}") {
    return updater_builder(*app_)
        .endpoints({server_->url(endpoint)})
        .target("macos-universal")
        .install_dir(install_dir_)
        .limits({.connect_timeout = std::chrono::seconds(30), .low_speed_time = std::chrono::seconds(1)})
        .build();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // A feed answer offering `version` at "/package".
  std::string release(std::string_view version, std::string_view signature) {
    return Json{{"version", version},
                {"url", server_->url("/package")},
                {"signature", signature},
                {"notes", "n"},
                {"pub_date", "2026-12-01T00:00:00Z"}}
        .dump();
  }

  // Checks the feed and expects an update.
  Update offered(std::string_view version, std::string_view signature) {
    // `version` must be newer than 1.0.0; otherwise the check offers nothing and there is no
    // Update to return.
    server_->route("/feed/macos-universal/1.0.0", Response::text(release(version, signature), "application/json"));
    auto built = updater();
    EXPECT_TRUE(built) << built.error().message();
    auto checked = run(built->check());
    EXPECT_TRUE(checked && *checked) << (checked ? "nothing offered" : checked.error().message());
    return **checked;
  }

  static inline fs::path root_;
  static inline MinisignKey* signer_ = nullptr;
  static inline MinisignKey* other_signer_ = nullptr;
  static inline int count_ = 0;
  runtime::Runtime runtime_{2};
  // Declared after runtime_, so it is built on a finished runtime and destroyed before it.
  runtime::Runtime::EnterGuard entered_{runtime_};
  std::shared_ptr<HeadlessBackend> backend_ = std::make_shared<HeadlessBackend>();
  std::shared_ptr<App> app_;
  std::unique_ptr<HttpTestServer> server_;
  fs::path install_dir_;
};

}  // namespace vk::shell::testing
