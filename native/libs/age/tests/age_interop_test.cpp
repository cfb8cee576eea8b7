// Both ways between this library's age documents and Debian's age tool.
#include <gtest/gtest.h>

#include "age_reader.h"
#include "age_tool.h"
#include "age/age.h"
#include "test-files/test_files.h"

namespace vk::age {
namespace {

using test_files::read_file;
using test_files::TempDir;
using test_files::write_file;

constexpr std::string_view kPassphrase = "Zq8uI8kRjO4tV9xY";

// The letters a to z repeat, so 28 bytes end in "ab". A size of 0 gives an empty string.
std::string plaintext_of_size(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

class OursToAge : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OursToAge, AgeDecryptsWhatWeWrite) {
  TempDir dir;
  const auto plaintext = plaintext_of_size(GetParam());
  // Work factor 6 makes N = 64, which is 64 KiB of scrypt memory, so deriving a key for each size
  // stays cheap.
  write_file(dir / "file.age", encrypt(plaintext, kPassphrase, 6).value());
  ASSERT_EQ(testing::run_age_decrypt(dir / "file.age", dir / "plain", kPassphrase), 0);
  EXPECT_EQ(read_file(dir / "plain"), plaintext);
}

// kChunkSize fills one chunk exactly, one byte more opens a second chunk, and 2 * kChunkSize + 7
// needs three.
INSTANTIATE_TEST_SUITE_P(Sizes, OursToAge, ::testing::Values(0, 2, kChunkSize, kChunkSize + 1, 2 * kChunkSize + 7));

struct Tamper {
  std::string_view name;
  void (*apply)(std::string&);
};

// The offsets assume a last chunk of 7 bytes plus its 16-byte tag. Size - 20 is thus the fourth
// ciphertext byte of those 23, and dropping 23 leaves a full first chunk that was not sealed as
// the last. In "header", + 8 is the salt's second character: the flipped bit gives either another
// letter or a character outside base64.
const Tamper kTampers[] = {
    {"header", [](std::string& d) { d[d.find("scrypt ") + 8] ^= 0x20; }},
    {"mac",
     [](std::string& d) {
       auto& c = d[d.find("--- ") + 4];
       c = c == 'A' ? 'B' : 'A';
     }},
    {"last_chunk", [](std::string& d) { d[d.size() - 20] ^= 1; }},
    {"last_chunk_dropped", [](std::string& d) { d.resize(d.size() - 16 - 7); }},
};

TEST(AgeInterop, AgeRefusesOurTamperedDocuments) {
  TempDir dir;
  const auto document = encrypt(plaintext_of_size(kChunkSize + 7), kPassphrase, 6).value();
  for (const auto& tamper : kTampers) {
    auto changed = document;
    tamper.apply(changed);
    write_file(dir / "file.age", changed);
    EXPECT_NE(testing::run_age_decrypt(dir / "file.age", dir / "plain", kPassphrase), 0) << tamper.name;
  }
}

// age -p always uses its own work factor (18), about a second per derivation here: one document
// serves every check, and the tampers are the header MAC and the last chunk.
TEST(AgeInterop, OurReaderDecryptsWhatAgeWritesAndRefusesItTampered) {
  TempDir dir;
  const auto plaintext = plaintext_of_size(kChunkSize + 7);
  write_file(dir / "plain", plaintext);
  ASSERT_EQ(testing::run_age_encrypt(dir / "plain", dir / "file.age", kPassphrase), 0);
  const auto document = read_file(dir / "file.age");
  EXPECT_EQ(testing::decrypt(document, kPassphrase), plaintext);
  // Picked by position, so reordering kTampers changes what is tested here. Each refusal costs a
  // full derivation, because both changes are noticed only after the file key is opened.
  for (const auto& tamper : {kTampers[1], kTampers[2]}) {
    auto changed = document;
    tamper.apply(changed);
    EXPECT_FALSE(testing::decrypt(changed, kPassphrase).has_value()) << tamper.name;
  }
}

}  // namespace
}  // namespace vk::age
