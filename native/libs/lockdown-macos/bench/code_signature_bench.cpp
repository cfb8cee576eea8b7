// One code-signature check of a realistic program: a universal file (x86-64 and arm64) whose
// x86-64 slice is about 4 MiB, built with clang-14 and lld-14 and signed by a throw-away root.
// Compared with its floor, reading the file and hashing the slice's pages, which any check must
// do. The two alternate; the medians and the ratio (verify_executable over the floor) are printed.

#include <cstdio>
#include <memory>
#include <string>

#include "../tests/signing_fixtures.h"
#include "bench_ratios/interleaved.h"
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

bool verify(Fixture& f) { return verify_executable(f.program, f.trust).has_value(); }

// The floor: reading the file and hashing the x86-64 slice's pages.
bool read_and_hash_pages(Fixture& f) {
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
}

}  // namespace

int main() {
  auto* f = fixture();
  if (f == nullptr) {
    std::fprintf(stderr, "needs clang-14, ld64.lld-14 and llvm-lipo-14\n");
    return 1;
  }
  if (!verify(*f) || !read_and_hash_pages(*f)) {
    std::fprintf(stderr, "a check failed\n");
    return 1;
  }
  std::printf("program of %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(f->program)));
  const auto result = vk::bench::compare(
      "verify_executable / (read + hash pages)", [f] { benchmark::DoNotOptimize(verify(*f)); },
      [f] { benchmark::DoNotOptimize(read_and_hash_pages(*f)); });
  return result ? 0 : 1;
}
