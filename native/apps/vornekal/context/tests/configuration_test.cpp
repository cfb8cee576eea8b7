/*
 * Pins the values that make_configuration(), make_package_description() and build_app_context()
 * produce, so a change to any of them has to be repeated here on purpose. It also fixes the
 * parsing and ordering rules of SemanticVersion, which the package version relies on. The last
 * test checks that the assembled context refers to the same assets and icon pixels that the single
 * functions return.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "context/app_context.h"

namespace vk::context {
namespace {

TEST(Configuration, VersionTextAndParsedVersionAgree) {
  const PackageDescription package = make_package_description();
  EXPECT_EQ(make_configuration().identity.version, "25.3.6");
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(package.version, (SemanticVersion{25, 3, 6, "", ""}));
  EXPECT_EQ(package.version.to_string(), "25.3.6");
  EXPECT_EQ(package.name, "Vornekal");
  EXPECT_EQ(package.description, "Exam Desktop App");
  EXPECT_EQ(package.package_name, "vornekal");
}

TEST(Configuration, PluginSettings) {
  const AppConfiguration config = make_configuration();
  ASSERT_EQ(config.plugins.size(), 2u);
  // Comparing the dumped text also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["vornekal","qz"]},"mobile":[]})");
  const auto& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  EXPECT_FALSE(updater.contains("endpoints"));
  EXPECT_EQ(updater.at("windows").dump(), R"({"installMode":"passive"})");

  const std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  std::string decoded(pubkey.size(), '\0');
  // EVP_DecodeBlock gives three bytes for every four characters, so 152 become 114, and padding
  // comes out as zero bytes. Those have to be stripped before the comparison with the key file.
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                   reinterpret_cast<const unsigned char*>(pubkey.data()),
                                   static_cast<int>(pubkey.size()));
  // A decoding error returns -1, which the cast to std::size_t below would turn into a huge
  // length.
  ASSERT_GT(size, 0);
  decoded.resize(static_cast<std::size_t>(size));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  std::ifstream file(VK_UPDATER_PUBKEY_FILE);
  const std::string expected{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The whole file has to match, including its line ends.
  EXPECT_EQ(decoded, expected);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key"));
}

TEST(Configuration, NeutralSettingsStayOff) {
  const AppConfiguration config = make_configuration();
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_FALSE(config.security.csp);
  EXPECT_FALSE(config.security.dev_csp);
  EXPECT_FALSE(config.security.asset_protocol.enabled);
  EXPECT_FALSE(config.app.with_global_script_object);
  EXPECT_EQ(config.build.dev_url, "http://localhost:3000/");
  EXPECT_EQ(config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(config.bundle.macos_minimum_system_version, "10.13");
}

TEST(Configuration, IdentifierIsThreeLowerCaseLabels) {
  const std::string identifier = make_configuration().identity.identifier;
  // Two dots separate three labels, as in "a.b.c".
  EXPECT_EQ(std::count(identifier.begin(), identifier.end(), '.'), 2);
  EXPECT_EQ(identifier.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos);
}

// Numbers may not have leading zeros or signs, exactly three are needed, and a "-" or "+" has to
// be followed by text. Anything else gives nullopt, never a partly filled version.
TEST(SemanticVersion, Parse) {
  const std::pair<const char*, std::optional<SemanticVersion>> cases[] = {
      {"25.3.6", SemanticVersion{25, 3, 6, "", ""}},
      {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
      {"1.2.3-rc.1+build.5", SemanticVersion{1, 2, 3, "rc.1", "build.5"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"a.b.c", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(SemanticVersion::parse(text), expected) << text;
}

TEST(SemanticVersion, OrdersByNumbersThenPreReleaseThenBuildMetadata) {
  // Each version ranks below the next one.
  const char* ascending[] = {"0.9.10",        "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",    "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",         "1.0.0+0",
                             "1.0.0+00",      "1.0.0+1",
                             "1.0.0+1.1",     "1.0.0+2",
                             "1.0.0+10",      "1.0.0+build",
                             "1.0.0+build.1", "1.0.1",
                             "1.2.0",         "1.10.0",
                             "2.0.0",         "18446744073709551615.0.0"};
  // Neighbours are enough, as a consistent order carries over to distant pairs; 22 versions make
  // 21 comparisons.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = SemanticVersion::parse(ascending[i]);
    const auto higher = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*higher, *lower) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(*lower <=> *lower, std::strong_ordering::equal) << ascending[i];
  }
}

TEST(DefaultWindowIcon, IsThirtyTwoSquareRgbaTransparentOutsideItsShape) {
  const Icon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of four bytes each make 4096; the assertion has to stop the test before the
  // indexing below if the size is wrong.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "top-left corner";
  // Row 16, column 3 is pixel 515, so its alpha byte is at 515 * 4 + 3 = 2063.
  EXPECT_EQ(icon.rgba[(16 * 32 + 3) * 4 + 3], 255) << "inside the shape";
}

TEST(AppContext, HoldsEveryPart) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.assets, &embedded_assets());
  EXPECT_FALSE(context.app_icon);
  // Equal addresses show that the context refers to the same pixel data and holds no copy of its
  // own.
  EXPECT_EQ(context.default_window_icon.rgba.data(), default_window_icon().rgba.data());
  EXPECT_EQ(context.authority.allowed().size(), 142u);
  EXPECT_EQ(context.package.version.to_string(), context.configuration.identity.version);
}

}  // namespace
}  // namespace vk::context
