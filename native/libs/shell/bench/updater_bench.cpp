// Download and verification of a 100 MB package from a loopback HTTP server, both sides doing the
// same work: the updater (the download written to a file and hashed as it arrives, then the
// minisign check) beside `curl -o` of the same URL into a file followed by `minisign -V` of it.
// Rounds alternate the two sides (A B A B ...); the medians and the median of the rounds' ratios
// (ours over theirs) are printed. Each side's file goes after its clock stops.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "bench_ratios/interleaved.h"
#include "http_test_server/http_test_server.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "shell/headless.h"
#include "shell/updater.h"
#include "update_packages/update_packages.h"

namespace {

namespace fs = std::filesystem;
using namespace vk;

constexpr std::size_t kPackageBytes = 100u << 20;
constexpr const char* kVersion = "2.0.0";

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("vk-updater-bench-" + std::to_string(::getpid()));
  runtime::Runtime runtime{2};
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<shell::App> app;
  std::unique_ptr<http_test_server::HttpTestServer> server;
  std::optional<update_packages::MinisignKey> key;
  std::string signature;
  std::optional<shell::Update> update;

  Setup() {
    fs::create_directories(dir);
    {
      std::mt19937_64 random(7);
      std::vector<std::uint64_t> words(kPackageBytes / 8);
      for (auto& word : words) word = random();
      std::ofstream(dir / "package", std::ios::binary)
          .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kPackageBytes));
    }
    key.emplace(dir / "key");
    std::ifstream in(dir / "package", std::ios::binary);
    const std::string package{std::istreambuf_iterator<char>(in), {}};
    signature = key->sign(package, std::string("version:") + kVersion);
    std::ofstream(dir / "package.minisig") << update_packages::unbase64(signature);

    server = std::move(*http_test_server::HttpTestServer::start());
    server->route("/package", http_test_server::Response::from_file(dir / "package", "application/octet-stream"));
    server->route(
        "/feed",
        http_test_server::Response::text(
            shell::Json{{"version", kVersion}, {"url", server->url("/package")}, {"signature", signature}}.dump(),
            "application/json"));
    auto newer = [](std::string_view current, std::string_view candidate) -> std::expected<bool, std::string> {
      return candidate != current;
    };
    app = *shell::Builder()
               .info({.version = "1.0.0"})
               .plugin(shell::updater_plugin(shell::Json{{"pubkey", key->pubkey()}}, newer))
               .worker_threads(2)
               .build(backend);
    auto updater = shell::updater_builder(*app).endpoints({server->url("/feed")}).install_dir(dir / "app").build();
    update = **runtime.block_on(updater->check());
  }
  ~Setup() { fs::remove_all(dir); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The updater's download into its file, hashed as it arrives, and the signature check.
std::optional<double> ours(Setup& s) {
  const auto start = std::chrono::steady_clock::now();
  auto package = s.runtime.block_on(s.update->download({}, {}));
  if (!package || package->size() != kPackageBytes) return std::nullopt;
  if (!shell::verify_signature(*package, s.signature, s.key->pubkey(), kVersion)) return std::nullopt;
  return seconds_since(start);
}

// `curl -o` of the same URL into a file, then `minisign -V` of that file.
std::optional<double> theirs(Setup& s) {
  const std::string file = (s.dir / "fetched").string();
  const std::string pubkey = (s.dir / "key" / "key.pub").string();
  const std::string signature = (s.dir / "package.minisig").string();
  const auto start = std::chrono::steady_clock::now();
  auto fetched = runtime::run({.argv = {"curl", "-sSf", "-o", file, s.server->url("/package")}});
  if (!fetched || !fetched->status.success()) return std::nullopt;
  auto verified = runtime::run({.argv = {"minisign", "-Vq", "-p", pubkey, "-m", file, "-x", signature}});
  const double taken = seconds_since(start);
  // Removed untimed, as the updater's unnamed file goes after its clock stops: otherwise the
  // next curl would pay for truncating this file.
  fs::remove(file);
  if (!verified || !verified->status.success()) return std::nullopt;
  return taken;
}

}  // namespace

int main() {
  Setup& s = setup();
  const auto result = vk::bench::compare_samples(
      "download and verify of 100 MB, updater / curl -o + minisign -V", [&] { return ours(s); },
      [&] { return theirs(s); }, 9);
  return result ? 0 : 1;
}
