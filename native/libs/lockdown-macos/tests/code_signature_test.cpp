// verify_executable on real Mach-O programs: compiled with clang-14 and linked with ld64.lld-14
// for macOS, combined with llvm-lipo-14, and signed here by a throw-away certificate authority.
#include "lockdown-macos/code_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "signing_fixtures.h"
#include "test-files/test_files.h"
#include "tracing/testing.h"

namespace vk::lockdown_macos {
namespace {

namespace fs = std::filesystem;
using lockdown_shared::ProcessValidationError;
using testing::ByteVector;
using testing::SignOptions;
using tracing::Level;

constexpr const char* kProgram = R"(
static const char message[] = "an exam machine";
int helper(int n) { return n * 3 + (int)sizeof message; }
int main(int argc, char** argv) { (void)argv; return helper(argc); }
)";

// Programs built once for the whole suite.
struct Programs {
  test_files::TempDir dir;
  // Members are initialised in declaration order, so both roots have to stand above the identities
  // they issue. Moving `signer` above `root` would call `issue` on an object not yet constructed.
  testing::TestAuthority root{"Vornekal Test Root"};
  testing::TestAuthority other_root{"Other Root"};
  testing::Identity signer = root.issue("Vornekal Test Signer");
  testing::Identity other_signer = other_root.issue("Other Signer");
  // Holds the certificate of `root` alone. That makes `other_signer` an identity with a proper
  // chain that ends at a root the checks don't accept.
  CodeSignatureTrust trust;
  fs::path x86_adhoc, x86_unsigned, arm64, arm64_32;
  // Shared by `write`, `universal` and the FIFO case to number their files, so a later case
  // doesn't overwrite a file made by an earlier one.
  int next = 0;

  // The last argument of `build_program` decides whether the linker adds its ad-hoc signature.
  // Just one program is built without it, for the "not signed" case; the others start out ad-hoc
  // signed.
  Programs() {
    trust = *CodeSignatureTrust::from_pem(root.root_pem());
    x86_adhoc = dir / "x86_adhoc";
    x86_unsigned = dir / "x86_unsigned";
    arm64 = dir / "arm64";
    arm64_32 = dir / "arm64_32";
    testing::build_program(x86_adhoc, "x86_64", kProgram, true);
    testing::build_program(x86_unsigned, "x86_64", kProgram, false);
    testing::build_program(arm64, "arm64", kProgram, true);
    testing::build_program(arm64_32, "arm64_32", kProgram, true);
  }

  // Puts the bytes in a new file and advances `next`. The counter is a plain int, so calls have to
  // come from one thread.
  fs::path write(const ByteVector& bytes) {
    const auto path = dir / ("program-" + std::to_string(next++));
    testing::write_file(path, bytes);
    return path;
  }
  // Signs a copy of the program's bytes and returns it, leaving the file as built; later cases can
  // still use `x86_adhoc` with its ad-hoc signature. `options` is taken by value because its
  // signer is replaced here, whatever the caller had set.
  ByteVector signed_by(const fs::path& program, const testing::Identity& who, SignOptions options = {}) {
    options.signer = &who;
    return testing::sign(testing::read_file(program), options);
  }
  // The merging tool works on files, so each slice is first written out by itself. With `next` at
  // 5, two slices become program-5 and program-6 and the result is universal-7.
  fs::path universal(const std::vector<ByteVector>& slices) {
    std::vector<fs::path> thin;
    for (const auto& slice : slices) thin.push_back(write(slice));
    const auto path = dir / ("universal-" + std::to_string(next++));
    testing::make_universal(path, thin);
    return path;
  }
};

class CodeSignatureTest : public ::testing::Test {
 protected:
  // Runs once before the first test. When a tool is missing, `programs_` stays null and the reason
  // is kept for `SetUp`; nothing is built.
  static void SetUpTestSuite() {
    if (const auto missing = testing::missing_tool()) {
      skip_reason_ = "needs " + *missing + " to build Mach-O programs";
      return;
    }
    programs_ = std::make_unique<Programs>();
  }
  // Destroys the programs after the last test instead of leaving them to the destruction of
  // statics at exit.
  static void TearDownTestSuite() { programs_.reset(); }
  // A skip raised in `SetUp` keeps the test body from running, which is why the tests dereference
  // `programs_` without a check of their own.
  void SetUp() override {
    if (!programs_) GTEST_SKIP() << skip_reason_;
  }

  static std::unique_ptr<Programs> programs_;
  static std::string skip_reason_;
};
std::unique_ptr<Programs> CodeSignatureTest::programs_;
std::string CodeSignatureTest::skip_reason_;

// What a check should come to: valid (no failure), a validation failure, or the check failing
// with that OsInteractionError message; and the event that tells why.
struct Expected {
  std::optional<ProcessValidationError> failure;
  std::optional<std::string> os_error;
  // The two defaults describe a check that succeeds: the last thing it logs is the debug event
  // from its start, so an extra event after success would fail the test.
  Level level = Level::debug;
  std::string event = "verifying executable...";
};

const Expected kValid{};
// Fills in a validation failure and leaves `os_error` empty. The one case that ends in an
// OsInteractionError writes its `Expected` out in the table.
Expected failure(ProcessValidationError failure, Level level, std::string event) {
  return {failure, std::nullopt, level, std::move(event)};
}

// Turns the outcome into text so that it can be compared with an `Expected` and read in a failure
// message. If the error held neither of the two alternatives handled here, `std::get` would throw.
std::string describe(const std::expected<void, CodeSignatureFailure>& result) {
  if (result) return "valid";
  if (const auto* failure = std::get_if<ProcessValidationError>(&result.error())) {
    return tracing::debug_string(*failure);
  }
  return std::get<lockdown_shared::OsInteractionError>(result.error()).message();
}

// Has to give the same words as the overload above for the same outcome, as the tests compare the
// two strings. An `Expected` with neither field set reads "valid".
std::string describe(const Expected& expected) {
  if (expected.failure) return tracing::debug_string(*expected.failure);
  return expected.os_error.value_or("valid");
}

TEST_F(CodeSignatureTest, OutcomesOnRealPrograms) {
  auto& p = *programs_;
  using enum ProcessValidationError;
  struct Case {
    const char* name;
    // A function rather than a path, so a case's file is made when the loop reaches it, under that
    // case's trace.
    std::function<fs::path()> program;
    Expected expected;
    const CodeSignatureTrust* trust = nullptr;  // the test root when absent
  };
  // The change comes after signing, so the code directory still holds the digest of the old page.
  // Offset 0x1011 is 4113, just past the first 4096 bytes, so a check that hashed the first page
  // alone would miss it.
  const auto tampered = [&] {
    auto bytes = p.signed_by(p.x86_adhoc, p.signer);
    bytes[0x1000 + 17] ^= std::byte{0x40};  // a byte of the second code page
    return p.write(bytes);
  };
  // Must outlive the loop below, since a case keeps a pointer to it.
  const CodeSignatureTrust no_roots;
  // Most `SignOptions` cases bend one property of an otherwise good signature, and the expected
  // event tells which step noticed. In the two re-signing cases the last signer decides: a good
  // signature over an untrusted one passes, and the reverse fails.
  const std::vector<Case> cases = {
      {"signed by the test root", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer)); }, kValid},
      {"signed by another root", [&] { return p.write(p.signed_by(p.x86_adhoc, p.other_signer)); },
       failure(InvalidSignature, Level::warn, "signer is not trusted")},
      {"without trusted roots", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer)); },
       failure(InvalidSignature, Level::warn, "signer is not trusted"), &no_roots},
      {"re-signed by the test root",
       [&] { return p.write(testing::sign(p.signed_by(p.x86_adhoc, p.other_signer), {.signer = &p.signer})); }, kValid},
      {"re-signed by another root",
       [&] { return p.write(testing::sign(p.signed_by(p.x86_adhoc, p.signer), {.signer = &p.other_signer})); },
       failure(InvalidSignature, Level::warn, "signer is not trusted")},
      {"code page changed after signing", tampered, failure(InvalidSignature, Level::warn, "digest mismatch")},
      {"one code digest more than pages",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.extra_code_digest = true})); },
       failure(InvalidSignature, Level::warn, "code digest count doesn't match signature")},
      {"signature over other bytes",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.signed_content = ByteVector(64, std::byte{1})})); },
       failure(InvalidSignature, Level::warn, "signature does not sign the code directory")},
      {"signature value damaged",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.corrupt_signature = true})); },
       failure(InvalidSignature, Level::warn, "failed to verify signature")},
      {"no code directory", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.code_directory = false})); },
       failure(InvalidSignature, Level::warn, "signature has no code directory")},
      {"no signers", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.no_signers = true})); },
       failure(NotSigned, Level::info, "executable signed data did not include signature")},
      {"signer without signed attributes",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.signed_attributes = false})); },
       failure(InvalidSignature, Level::error, "unknown error when verifying signature")},
      {"signer's certificate not carried",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.carry_signer_certificate = false})); },
       failure(NotSigned, Level::warn, "failed to find certificate for signature")},
      {"ad-hoc signature of the linker", [&] { return p.x86_adhoc; },
       failure(NotSigned, Level::info, "executable signed data did not include signature")},
      {"not signed", [&] { return p.x86_unsigned; }, failure(NotSigned, Level::info, "executable was not signed")},
      {"no such file", [&] { return p.dir / "missing"; },
       failure(ExecutableInaccessible, Level::warn, "failed to read executable data")},
      {"a FIFO in the program's place",
       [&] {
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
         // The check has to report the path as unreadable instead of hanging.
         const auto path = p.dir / ("fifo-" + std::to_string(p.next++));
         ::mkfifo(path.c_str(), 0600);
         return path;
       },
       failure(ExecutableInaccessible, Level::warn, "failed to read executable data")},
      {"not a Mach-O file",
       [&] {
         // The expected magic is the first four characters read as a little-endian number: '#',
         // '!', '/', 'b' are 0x23, 0x21, 0x2f, 0x62, which gives 0x622f2123.
         const auto path = p.dir / "script";
         std::ofstream(path) << "#!/bin/sh\n";
         return path;
       },
       {std::nullopt, "Failed to verify code sign: not a Mach-O image (magic 0x622f2123)", Level::error,
        "failed to parse data"}},
      {"universal, x86-64 slice signed",
       [&] {
         // The arm64 slice keeps its ad-hoc signature, which alone would count as not signed. The
         // result is still valid because the x86-64 slice is the one judged.
         return p.universal({p.signed_by(p.x86_adhoc, p.signer), testing::read_file(p.arm64)});
       },
       kValid},
      {"universal, x86-64 slice ad-hoc, arm64 slice signed",
       [&] {
         // The reverse of the case before: a good signature on the arm64 slice doesn't make up for
         // the ad-hoc one on the x86-64 slice.
         return p.universal({testing::read_file(p.x86_adhoc), p.signed_by(p.arm64, p.signer)});
       },
       failure(NotSigned, Level::info, "executable signed data did not include signature")},
      {"universal, neither slice x86-64",
       [&] {
         // With two slices and no x86-64 among them there is nothing to choose, even though both
         // are properly signed. A file with a single slice is treated differently: the next case
         // accepts its arm64 slice.
         return p.universal({p.signed_by(p.arm64, p.signer), p.signed_by(p.arm64_32, p.signer)});
       },
       failure(ExecutableInaccessible, Level::warn, "no binary matching our arch found")},
      {"universal with a single arm64 slice", [&] { return p.universal({p.signed_by(p.arm64, p.signer)}); }, kValid},
      {"universal with a single arm64 slice, tampered",
       [&] {
         auto bytes = p.signed_by(p.arm64, p.signer);
         // The 64-bit Mach-O header takes 32 bytes and the load commands follow, so offset 100 is
         // in the first code page. This shows that the digests cover the commands and not just the
         // machine code.
         bytes[100] ^= std::byte{1};  // inside the load commands
         return p.universal({bytes});
       },
       failure(InvalidSignature, Level::warn, "digest mismatch")},
      {"SHA-1 pages", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.digest = macho::DigestType::sha1})); },
       kValid},
      {"SHA-256 cut short",
       [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.digest = macho::DigestType::sha256_truncated})); },
       kValid},
      {"SHA-384 pages, 16 KiB",
       [&] {
         // A shift of 14 means pages of 2^14 = 16384 bytes. The shift of 0 in the next case stands
         // for no division into pages, not for pages of one byte.
         return p.write(p.signed_by(p.x86_adhoc, p.signer, {.digest = macho::DigestType::sha384, .page_shift = 14}));
       },
       kValid},
      {"the code as one page", [&] { return p.write(p.signed_by(p.x86_adhoc, p.signer, {.page_shift = 0})); }, kValid},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made before the capture starts, so whatever building and signing may log stays
    // out of the events checked below.
    const auto path = c.program();
    tracing::testing::ScopedCapture capture;
    const auto result = verify_executable(path, c.trust ? *c.trust : p.trust);
    EXPECT_EQ(describe(result), describe(c.expected));

    const auto events = capture.events();
    // Must stop the test here, because `back()` on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    // A check that fails with an OS error logs twice at its end: first the reason, then the whole
    // error. The expected event is the reason, so it is the last but one there and the last in the
    // other cases.
    const auto& last = c.expected.os_error ? events.at(events.size() - 2) : events.back();
    EXPECT_EQ(last.message, c.expected.event);
    EXPECT_EQ(tracing::level_name(last.level), tracing::level_name(c.expected.level));
    // Events from every step have to carry the span of the check, with the path as its first
    // field, so that a log line can be traced to its program.
    for (const auto& event : events) {
      ASSERT_EQ(event.span_names(), std::vector<std::string>{"verify_executable"}) << event.message;
      EXPECT_EQ(event.spans.at(0).fields.at(0).value, path.string());
    }
    if (c.expected.os_error) {
      // The reason event holds the bare cause, here "not a Mach-O image (magic 0x622f2123)", and
      // the final event below holds the message with its prefix.
      EXPECT_EQ(last.field("err"), c.expected.os_error->substr(std::string("Failed to verify code sign: ").size()));
      EXPECT_TRUE(last.field("location")->find("code_signature.cpp:") != std::string::npos) << *last.field("location");
      EXPECT_EQ(events.back().level, Level::error);
      EXPECT_EQ(events.back().field("error"), c.expected.os_error);
    }
    // The same check on the file's bytes in memory comes to the same outcome.
    if (fs::is_regular_file(path)) {
      // The missing path and the FIFO are left out, having no bytes to read. `events` was copied
      // before this second check, so what it logs doesn't disturb the assertions above.
      EXPECT_EQ(describe(verify_executable_image(testing::read_file(path), c.trust ? *c.trust : p.trust)),
                describe(c.expected));
    }
  }
}

// A cancelled check gives no verdict on a program that would verify, and logs no failure.
TEST_F(CodeSignatureTest, ACancelledCheckEndsWithoutAVerdict) {
  auto& p = *programs_;
  const auto valid = p.write(p.signed_by(p.x86_adhoc, p.signer));
  std::stop_source cancel;
  // Requested before the check begins, so the outcome doesn't depend on how far a check would get
  // first.
  cancel.request_stop();
  tracing::testing::ScopedCapture capture;
  const auto result = verify_executable(valid, p.trust, cancel.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CodeSignatureFailure(cancelled_check()));
  // Less severe levels compare greater, so info and debug events pass here while a warning or an
  // error fails the test.
  for (const auto& event : capture.events()) EXPECT_GT(event.level, Level::warn) << event.message;
  // Without a stop token the same file verifies, which shows that the missing verdict came from
  // the cancellation and not from the program.
  EXPECT_TRUE(verify_executable(valid, p.trust));
}

TEST_F(CodeSignatureTest, ManyThreadsAtOnce) {
  auto& p = *programs_;
  // Both files are written before a thread starts, because `write` changes the counter without a
  // lock. The threads then share just the two paths and the trust roots.
  const auto valid = p.write(p.signed_by(p.x86_adhoc, p.signer));
  const auto untrusted = p.write(p.signed_by(p.x86_adhoc, p.other_signer));
  // Atomic because six threads may add to it. The total is 6 * 20 * 2 = 240 checks, half of which
  // have to pass and half fail.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!verify_executable(valid, p.trust)) ++wrong;
        if (verify_executable(untrusted, p.trust)) ++wrong;
      }
    });
  }
  // Joining comes before the count is read, and before the locals that the threads hold by
  // reference go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vk::lockdown_macos
