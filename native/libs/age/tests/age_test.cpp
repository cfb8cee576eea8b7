/*
 * Checks the documents that encrypt writes and the functions that derive their keys and nonces.
 * Documents are made at a low work factor and read back with testing::decrypt, whose exact refusal
 * text shows which check stopped a changed one. Derived keys are compared with OpenSSL's own
 * scrypt, through scrypt_key and for each core directly. The edits find their place by header text
 * and fixed distances, so they depend on the header layout, the work factor's digit and the
 * plaintext's size.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "age_reader.h"
#include "age/age.h"
#include "scrypt.h"

namespace vk::age {
namespace {

// N = 16, so a derivation needs 16 KiB. The digit itself is also looked for below, as " 4" at the
// end of the stanza line.
constexpr int kTestWorkFactor = 4;
constexpr std::string_view kPassphrase = "correct horse battery staple";

std::string encrypted(std::string_view plaintext) {
  auto document = encrypt(plaintext, kPassphrase, kTestWorkFactor);
  // EXPECT rather than ASSERT, which returns without a value and so cannot stand in a function
  // returning a string. After a failure the caller gets an empty document.
  EXPECT_TRUE(document.has_value());
  return document.value_or("");
}

// Sizes around the chunk boundary, where the last-chunk rule matters.
class RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, ReaderGetsThePlaintextBack) {
  std::string plaintext(GetParam(), '\0');
  // 7 is odd, so the bytes run through all 256 values before they repeat.
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 7 + 3);
  const auto document = encrypted(plaintext);
  EXPECT_EQ(testing::decrypt(document, kPassphrase), plaintext);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 2, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 5));

TEST(Age, HeaderHasOneScryptStanzaWithTheWorkFactor) {
  const auto document = encrypted("[]");
  EXPECT_TRUE(document.starts_with("age-encryption.org/v1\n-> scrypt ")) << document;
  // The version line has 21 characters and its line feed is at 21, so the search from 22 finds the
  // end of the stanza line.
  const auto stanza_end = document.find('\n', 22);
  EXPECT_TRUE(document.substr(0, stanza_end).ends_with(" 4"));
  // version, stanza, body and MAC lines; the MAC line is the last text line
  const auto mac = document.find("\n--- ");
  ASSERT_NE(mac, std::string::npos);
  // `mac` is at the line feed before "--- ", so the MAC starts at mac + 5. Its 32 bytes are 43
  // characters of unpadded base64.
  EXPECT_EQ(document.find('\n', mac + 1), mac + 5 + 43);
}

TEST(Age, EveryEncryptionIsFresh) { EXPECT_NE(encrypted("[]"), encrypted("[]")); }

TEST(Age, WrongPassphraseIsRefused) {
  EXPECT_EQ(testing::decrypt(encrypted("secret"), "not it"), std::unexpected(std::string("incorrect passphrase")));
}

struct Tamper {
  std::string_view name;
  // changes the document of a two-chunk plaintext
  void (*apply)(std::string&);
  // The whole text testing::decrypt returns, so rewording a refusal there breaks these cases.
  std::string_view refusal;
};

class Tampered : public ::testing::TestWithParam<Tamper> {};

TEST_P(Tampered, IsRefused) {
  // The second chunk is 10 bytes and a 16-byte tag: the 26 bytes that "last_dropped" removes.
  auto document = encrypted(std::string(kChunkSize + 10, 'x'));
  GetParam().apply(document);
  EXPECT_EQ(testing::decrypt(document, kPassphrase), std::unexpected(std::string(GetParam().refusal)));
}

// A new work factor derives another wrap key, so the file key does not open. "nonce" skips "--- ",
// 43 MAC characters and a line feed, 48 in all, to the first nonce byte; the payload key changes
// and the first chunk already fails. The 16 bytes of "chunk_appended" form no chunk of their own:
// the reader takes them with the 26 before them as one last chunk of 42, whose tag is then wrong.
INSTANTIATE_TEST_SUITE_P(
    Documents, Tampered,
    ::testing::Values(
        Tamper{"work_factor", [](std::string& d) { d.replace(d.find(" 4\n"), 3, " 5\n"); }, "incorrect passphrase"},
        Tamper{"mac",
               [](std::string& d) {
                 auto& c = d[d.find("--- ") + 4];
                 // The result stays valid base64, so the refusal comes from comparing the MAC and
                 // not from decoding it.
                 c = c == 'A' ? 'B' : 'A';
               },
               "header MAC mismatch"},
        Tamper{"nonce", [](std::string& d) { d[d.find("--- ") + 48] ^= 1; }, "chunk refused"},
        Tamper{"last_tag", [](std::string& d) { d.back() ^= 1; }, "last chunk refused"},
        Tamper{"last_dropped", [](std::string& d) { d.resize(d.size() - 26); }, "last chunk refused"},
        Tamper{"chunk_appended", [](std::string& d) { d += std::string(16, '\0'); }, "last chunk refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Headers that are not a passphrase file: stanza types are compared exactly, as the age tool
// does, so a file for another recipient type is no match rather than a broken header.
struct Header {
  std::string_view name;
  void (*apply)(std::string&);
  std::string_view refusal;
};

class Headers : public ::testing::TestWithParam<Header> {};

TEST_P(Headers, AreClassedAsTheAgeToolDoes) {
  auto document = encrypted("[]");
  // The MAC no longer fits the edited header, but these refusals all come before it is checked.
  GetParam().apply(document);
  EXPECT_EQ(testing::decrypt(document, kPassphrase), std::unexpected(std::string(GetParam().refusal)));
}

// A complete stanza: its body line is shorter than 64 characters, which ends it, and is valid
// base64, since the reader decodes every body before it looks at the types.
constexpr std::string_view kOtherStanza = "-> X25519 dGhpcyBpcyBub3QgYSByZWFsIGtleQ\nc29tZSBib2R5\n";

INSTANTIATE_TEST_SUITE_P(
    Documents, Headers,
    ::testing::Values(
        Header{"capitalised_type", [](std::string& d) { d.replace(d.find("-> scrypt "), 10, "-> Scrypt "); },
               "no match"},
        Header{"longer_type", [](std::string& d) { d.replace(d.find("-> scrypt "), 10, "-> scrypt2 "); }, "no match"},
        Header{"other_recipient_only",
               [](std::string& d) {
                 // Keeps the document from its MAC line on and puts the other stanza in place of
                 // the scrypt one.
                 d = std::string(kVersionLine) + "\n" + std::string(kOtherStanza) + d.substr(d.find("--- "));
               },
               "no match"},
        Header{"scrypt_then_other", [](std::string& d) { d.insert(d.find("--- "), kOtherStanza); },
               "scrypt must be the only stanza"},
        Header{"other_then_scrypt", [](std::string& d) { d.insert(d.find("-> scrypt "), kOtherStanza); },
               "scrypt must be the only stanza"},
        Header{"empty_argument", [](std::string& d) { d.replace(d.find("-> scrypt "), 10, "-> scrypt  "); },
               "bad stanza arguments"},
        Header{"no_mac_line", [](std::string& d) { d.replace(d.find("--- "), 4, "-- "); }, "bad header"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Age, WorkFactorIsBetweenOneAndTwentyTwoAndCalibratedToEighteenAtMost) {
  const std::array<std::uint8_t, kSaltSize> salt{};
  EXPECT_FALSE(scrypt_key("p", salt, 0).has_value());
  EXPECT_FALSE(scrypt_key("p", salt, kMaxWorkFactor + 1).has_value());
  // However slow the machine may be, a write never needs more than 256 MiB.
  EXPECT_EQ(calibrated_work_factor(std::chrono::hours(24 * 365)), 18);
  // No derivation can be this quick, so the result is the lower bound.
  EXPECT_EQ(calibrated_work_factor(std::chrono::nanoseconds(1)), 1);
}

// The scrypt the documents are written with is scrypt as OpenSSL computes it, for passphrases
// shorter and longer than a hash block and work factors up to one whose memory spans huge pages.
TEST(Age, ScryptKeyIsOpenSslsScryptOfTheLabelledSalt) {
  const std::array<std::uint8_t, kSaltSize> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Longer than SHA-256's 64-byte block, so HMAC hashes it before using it as a key.
  const std::string long_passphrase(100, 'x');
  for (const std::string_view passphrase :
       {kPassphrase, std::string_view(), std::string_view("\xC3\xA5\xC3\xA4"), std::string_view(long_passphrase)}) {
    // N runs from 2, a single turn of each romix loop, to 8192, which takes 8 MiB.
    for (const int factor : {1, 4, 10, 13}) {
      // scrypt_key gets the bare salt and must put the label in front itself; OpenSSL has to be
      // given both joined.
      std::string salted(kScryptLabel);
      salted.append(reinterpret_cast<const char*>(salt.data()), salt.size());
      Key expected;
      ASSERT_EQ(
          EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salted.data()),
                         salted.size(), std::uint64_t{1} << factor, 8, 1, 0, expected.data(), expected.size()),
          1);
      EXPECT_EQ(scrypt_key(passphrase, salt, factor), expected) << factor << " " << passphrase;
    }
  }
}

// Each scrypt core the processor runs computes OpenSSL's scrypt: the portable one on every
// machine, since other processors and platforms get only that one.
TEST(Age, EveryScryptCoreIsOpenSslsScrypt) {
  // Without AVX-512 the list holds only the portable core, and the loop below still tests that.
  const auto cores = detail::scrypt_cores();
  ASSERT_EQ(cores.front(), detail::ScryptCore::Portable);
  const std::array<std::uint8_t, 16> salt{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  for (const auto core : cores) {
    for (const std::string_view passphrase : {kPassphrase, std::string_view()}) {
      for (const int factor : {1, 4, 10}) {
        Key expected, derived;
        ASSERT_EQ(EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                 std::uint64_t{1} << factor, 8, 1, 0, expected.data(), expected.size()),
                  1);
        // The salt goes in without a label here, as scrypt_r8p1 uses it as given. The size of
        // `derived` sets how many bytes are made.
        ASSERT_TRUE(detail::scrypt_r8p1(passphrase, salt, factor, derived, core));
        EXPECT_EQ(derived, expected) << "core " << static_cast<int>(core) << ", factor " << factor;
      }
    }
  }
}

TEST(Age, ChunkNonceIsBigEndianCounterAndLastFlag) {
  // 0x102 fills the last two of the eleven counter bytes as 1, 2, and the twelfth byte is the
  // flag.
  const std::array<std::uint8_t, 12> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1};
  EXPECT_EQ(chunk_nonce(0x102, true), expected);
}

}  // namespace
}  // namespace vk::age
