/*
 * Tests the asset table from three sides: the hash function against OpenSSL, lookups through the
 * shell's request rule, and stored bodies against the files on disk. Nearly all table tests share
 * one fixture table, whose content has to match the folder named by VK_FIXTURE_FRONTEND. There,
 * find() gives the stored, compressed entry and get() the decoded bytes, so comparisons with a
 * file go through get(). The last test turns to the table that the application itself embeds.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "context/app_context.h"
#include "context/asset_table.h"

namespace vk::context::testing {
// This declaration has to match the definition the test links with. It also makes
// vk::context::testing a namespace, so inside vk::context GoogleTest's own names need the leading
// "::testing".
const AssetTable& fixture_assets() noexcept;
}

namespace vk::context {
namespace {

const AssetTable& fixture() { return testing::fixture_assets(); }

// The path keeps its leading slash, since it is appended to the folder name without a separator.
// Binary mode keeps the bytes exact, and a file that cannot be opened reads as an empty string.
std::string fixture_file(const std::string& path) {
  std::ifstream in(std::string(VK_FIXTURE_FRONTEND) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The reference: OpenSSL's SipHash with one compression and three finalisation rounds.
Hash128 openssl_siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  unsigned char key[16];
  // Both halves go into the key lowest byte first, the order SipHash reads them in: k0 = 0x0102
  // gives key[0] = 0x02 and key[1] = 0x01.
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // These locals have to outlive the EVP_MAC_init call, because an OSSL_PARAM holds a pointer to
  // its value and not a copy. Without the two round counts OpenSSL would compute SipHash-2-4.
  unsigned int c_rounds = 1, d_rounds = 3;
  std::size_t size = 16;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size),
                               OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
                               OSSL_PARAM_construct_uint("d-rounds", &d_rounds), OSSL_PARAM_construct_end()};
  unsigned char out[16];
  std::size_t out_size = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MAC_final(ctx, out, &out_size, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  Hash128 h{0, 0};
  // Reads each half from its top byte down, so out[0] and out[8] end up as the lowest bytes of h1
  // and h2.
  for (int i = 7; i >= 0; --i) {
    h.h1 = (h.h1 << 8) | out[i];
    h.h2 = (h.h2 << 8) | out[8 + i];
  }
  return h;
}

// SipHash works on 8-byte words and packs the rest with the length into a final word. The inputs
// are 0, 1, 11, 7, 8, 17 and 1000 bytes long, so they fall on both sides of a word boundary and
// also exceed a length of 255.
TEST(PerfectHash, SipHash13MatchesOpenSsl) {
  const std::string long_text(1000, 'x');
  for (const std::string_view data :
       {std::string_view(""), std::string_view("a"), std::string_view("/index.html"), std::string_view("1234567"),
        std::string_view("12345678"), std::string_view("123456789abcdef0X"), std::string_view(long_text)}) {
    for (const std::uint64_t k1 : {0ULL, 1ULL, 0xdeadbeefcafef00dULL}) {
      const Hash128 ours = siphash13_128(0, k1, data);
      const Hash128 reference = openssl_siphash13(0, k1, data);
      EXPECT_EQ(ours.h1, reference.h1) << data << " key " << k1;
      EXPECT_EQ(ours.h2, reference.h2) << data << " key " << k1;
    }
  }
}

struct ServeCase {
  const char* request;
  const char* served;
};

class Serve : public ::testing::TestWithParam<ServeCase> {};

// The shell's custom scheme looks requests up in the table through the request-path rule.
TEST_P(Serve, FollowsTheRequestRule) {
  // The provider is a temporary that ends with this statement, so the result may refer to the
  // table but not to the provider.
  const auto served = shell::resolve_asset(AssetTableProvider(fixture()), GetParam().request);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, GetParam().served);
  EXPECT_EQ(shell::decoded_body(served->asset), fixture().get(GetParam().served));
}

// A served "/index.html" can be a hit or the fallback for an unknown path. "/exam/42" and
// "/Index.html" fall back, while "/guide" finds its file by adding ".html" and "/docs" by adding
// "/index.html". One trailing slash is dropped, but two make the path unknown.
INSTANTIATE_TEST_SUITE_P(
    AssetTable, Serve,
    ::testing::Values(ServeCase{"/", "/index.html"}, ServeCase{"", "/index.html"},
                      ServeCase{"/index.html", "/index.html"}, ServeCase{"/usb-device.svg/", "/usb-device.svg"},
                      ServeCase{"/usb%2Ddevice.svg", "/usb-device.svg"},
                      ServeCase{"/usb%2ddevice.svg", "/usb-device.svg"}, ServeCase{"usb-device.svg", "/usb-device.svg"},
                      ServeCase{"/assets/app-Bv7mhZKq.js", "/assets/app-Bv7mhZKq.js"},
                      ServeCase{"/guide", "/guide.html"}, ServeCase{"/docs", "/docs/index.html"},
                      ServeCase{"/docs/", "/docs/index.html"}, ServeCase{"/exam/42", "/index.html"},
                      ServeCase{"/Index.html", "/index.html"}, ServeCase{"/usb-device.svg//", "/index.html"},
                      ServeCase{"/%FF%FE", "/index.html"}, ServeCase{"/index.html%00", "/index.html"}));

// The last miss needs its explicit length: "/index.html" has 11 characters, and the 12th is the
// NUL. Without the length the view would stop before it and equal the stored path.
TEST(AssetTable, FindComparesWholePathsByteForByte) {
  EXPECT_TRUE(fixture().find("/index.html"));
  EXPECT_FALSE(fixture().get("/index.htm"));
  for (const std::string_view miss :
       {std::string_view(""), std::string_view("index.html"), std::string_view("/index.htm"),
        std::string_view("/index.html "), std::string_view("/INDEX.HTML"), std::string_view("/index.html\0", 12)})
    EXPECT_FALSE(fixture().find(miss)) << miss;
}

// With no entries even the fallback page is absent, so resolving "/" gives no result instead of a
// page.
TEST(AssetTable, EmptyTableFindsNothing) {
  const AssetTable empty(AssetTable::Data{nullptr, 0, {}, {}, {}, {}, {}});
  EXPECT_FALSE(empty.find("/index.html"));
  EXPECT_FALSE(shell::resolve_asset(AssetTableProvider(empty), "/"));
  EXPECT_TRUE(empty.entries().empty());
}

TEST(AssetTable, EveryFileIsStoredAsOneBrotliStreamWithA22BitWindow) {
  std::set<std::string> paths;
  for (const auto& item : std::filesystem::recursive_directory_iterator(VK_FIXTURE_FRONTEND))
    if (item.is_regular_file())
      paths.insert("/" + std::filesystem::relative(item.path(), VK_FIXTURE_FRONTEND).generic_string());
  const auto entries = fixture().entries();
  // The equal counts complement the containment check in the loop: that check alone would not
  // notice a file on disk that the table lacks.
  ASSERT_EQ(entries.size(), paths.size());
  for (const AssetEntry& entry : entries) {
    EXPECT_TRUE(paths.contains(std::string(entry.path))) << entry.path;
    ASSERT_FALSE(entry.body.empty());
    // A Brotli stream starts with its window size, and the low four bits 1011 (0x0B) mean 22. The
    // mask drops the upper bits, which belong to the fields after it.
    EXPECT_EQ(entry.body[0] & 0x0F, 0x0B) << entry.path << ": WBITS is not 22";
    const auto file = fixture().get(entry.path);
    ASSERT_TRUE(file) << entry.path;
    EXPECT_EQ(as_text(*file), fixture_file(std::string(entry.path)));
  }
}

TEST(AssetTable, IdenticalFilesShareOneStoredBody) {
  const auto a = fixture().find("/assets/app-Bv7mhZKq.js");
  const auto b = fixture().find("/assets/app-dJEgHR3d.js");
  ASSERT_TRUE(a && b);
  // Comparing addresses proves that the body is stored once; equal content in two copies would
  // fail here. The paths remain separate strings.
  EXPECT_EQ(a->body.data(), b->body.data());
  EXPECT_EQ(a->body.size(), b->body.size());
  EXPECT_NE(a->path.data(), b->path.data());
}

TEST(AssetTable, ScriptHashesCoverEveryScriptFile) {
  const auto hashes = fixture().script_hashes("/index.html");
  // Both script files have the same content, yet each contributes its own hash, so the list holds
  // two equal values.
  ASSERT_EQ(hashes.size(), 2u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const std::string script = fixture_file("/assets/app-Bv7mhZKq.js");
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a NUL, hence 45.
  unsigned char encoded[45];
  EVP_EncodeBlock(encoded, digest, sizeof digest);
  const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
  for (const ScriptHash& hash : hashes) {
    EXPECT_EQ(hash.kind, ScriptHashKind::Script);
    // 53 is the opening quote, the 7 characters of "sha256-", 44 of Base64 and the closing quote.
    EXPECT_EQ(hash.source.size(), 53u);
    EXPECT_EQ(hash.source, expected);
  }
}

TEST(EmbeddedAssets, ServeTheFrontendFromTheTable) {
  const auto served = shell::resolve_asset(AssetTableProvider(embedded_assets()), "/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");
  // Checks only that each embedded path is found and its body decodes; the content is not compared
  // with a file.
  for (const AssetEntry& entry : embedded_assets().entries()) EXPECT_TRUE(embedded_assets().get(entry.path));
}

}  // namespace
}  // namespace vk::context
