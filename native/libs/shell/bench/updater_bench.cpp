// Download and verification of a 100 MB package from a loopback HTTP server: the updater (the
// download into memory, then the minisign check with libsodium) beside `curl -o` of the same URL
// followed by `minisign -V` of the file. The ratio of the best runs (ours over theirs) is printed
// on a line of its own at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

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
    server->route("/feed", http_test_server::Response::text(
                               shell::Json{{"version", kVersion}, {"url", server->url("/package")}, {"signature", signature}}
                                   .dump(),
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

double best_ours = std::numeric_limits<double>::infinity();
double best_tools = std::numeric_limits<double>::infinity();

void updater_download_and_verify(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = s.runtime.block_on(s.update->download({}, {}));
    if (!bytes || bytes->size() != kPackageBytes) state.SkipWithError("download failed");
    if (!shell::verify_signature(*bytes, s.signature, s.key->pubkey(), kVersion)) state.SkipWithError("not verified");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best_ours = std::min(best_ours, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes));
}

void curl_then_minisign(benchmark::State& state) {
  Setup& s = setup();
  const std::string file = (s.dir / "fetched").string();
  const std::string pubkey = (s.dir / "key" / "key.pub").string();
  const std::string signature = (s.dir / "package.minisig").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto fetched = runtime::run({.argv = {"curl", "-sSf", "-o", file, s.server->url("/package")}});
    if (!fetched || !fetched->status.success()) state.SkipWithError("curl failed");
    auto verified = runtime::run({.argv = {"minisign", "-Vq", "-p", pubkey, "-m", file, "-x", signature}});
    if (!verified || !verified->status.success()) state.SkipWithError("minisign -V failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best_tools = std::min(best_tools, seconds);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackageBytes));
}

}  // namespace

BENCHMARK(updater_download_and_verify)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(curl_then_minisign)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_ours < std::numeric_limits<double>::infinity() && best_tools < std::numeric_limits<double>::infinity())
    std::printf("download and verify of 100 MB, updater / curl + minisign -V: %.2f\n", best_ours / best_tools);
  return 0;
}
