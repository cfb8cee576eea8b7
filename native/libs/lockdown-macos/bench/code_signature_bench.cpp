// One code-signature check of a realistic program: a universal file (x86-64 and arm64) whose
// x86-64 slice is about 4 MiB, built with clang-14 and lld-14 and signed by a throw-away root.
// Compared with its floor, reading the file and hashing the slice's pages, which any check must
// do; the ratio (verify_executable over the floor) is printed on a line of its own at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "../tests/signing_fixtures.h"
#include "lockdown-macos/code_signature.h"
#include "test-files/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace vk::lockdown_macos;

constexpr const char* kProgram = R"(
__attribute__((used)) static const unsigned char tables[4 << 20] = {1, 2, 3};
int main(int argc, char** argv) { (void)argv; return tables[argc]; }
)";

struct Fixture {
  vk::test_files::TempDir dir;
  testing::TestAuthority root{"Bench Root"};
  testing::Identity signer = root.issue("Bench Signer");
  CodeSignatureTrust trust = *CodeSignatureTrust::from_pem(root.root_pem());
  fs::path program = dir / "program";

  Fixture() {
    testing::build_program(dir / "x86", "x86_64", kProgram, true);
    testing::build_program(dir / "arm", "arm64", kProgram, true);
    testing::write_file(dir / "x86-signed", testing::sign(testing::read_file(dir / "x86"), {.signer = &signer}));
    testing::write_file(dir / "arm-signed", testing::sign(testing::read_file(dir / "arm"), {.signer = &signer}));
    testing::make_universal(program, {dir / "x86-signed", dir / "arm-signed"});
  }
};

// Built on first use; null where the tools are missing.
Fixture* fixture() {
  static const std::unique_ptr<Fixture> built = []() -> std::unique_ptr<Fixture> {
    if (testing::missing_tool()) return nullptr;
    return std::make_unique<Fixture>();
  }();
  return built.get();
}

std::map<std::string, double> per_check_ns;

template <class Check>
void timed(benchmark::State& state, const std::string& name, Check check) {
  auto* f = fixture();
  if (f == nullptr) {
    state.SkipWithError("needs clang-14, ld64.lld-14 and llvm-lipo-14");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!check(*f)) state.SkipWithError("check failed");
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  per_check_ns[name] = ns / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(f->program)));
}

void VerifyExecutable(benchmark::State& state) {
  timed(state, "verify", [](Fixture& f) { return verify_executable(f.program, f.trust).has_value(); });
}

void ReadAndHashPages(benchmark::State& state) {
  timed(state, "floor", [](Fixture& f) {
    const auto bytes = testing::read_file(f.program);
    const auto file = macho::parse(bytes);
    if (!file) return false;
    for (const auto& slice : file->slices) {
      if (slice.cpu_type != macho::kCpuTypeX86_64) continue;
      const auto digests = macho::code_page_digests(slice, macho::DigestType::sha256, 4096);
      benchmark::DoNotOptimize(digests);
      return digests.has_value();
    }
    return false;
  });
}

}  // namespace

BENCHMARK(VerifyExecutable)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadAndHashPages)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (per_check_ns.contains("verify") && per_check_ns.contains("floor")) {
    std::printf("ratio verify_executable / (read + hash pages): %.2f\n", per_check_ns["verify"] / per_check_ns["floor"]);
  }
  return 0;
}
