// The request-path rule of the asset scheme and the decoding of stored bodies.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/assets.h"

namespace vk::shell {
namespace {

// One row of the table below: a request path as it arrives, still percent-encoded, and the stored
// path expected to answer it.
struct PathCase {
  const char* request;
  const char* served;  // nullptr: not found
};

class RequestPath : public ::testing::TestWithParam<PathCase> {};

// The stored files give the fallbacks distinct targets: "/about" ends at "/about.html", "/docs" at
// "/docs/index.html", and "/exam/42", which matches no file, at "/index.html".
TEST_P(RequestPath, ResolvesByTheFallbackOrder) {
  MemoryAssets assets;
  assets.add("/index.html", "index")
      .add("/usb-device.svg", "svg")
      .add("/about.html", "about")
      .add("/docs/index.html", "docs")
      .add("/ä.txt", "umlaut");
  auto resolved = resolve_asset(assets, GetParam().request);
  // Stops the case here on an empty result, since the next line dereferences it.
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestPath,
                         ::testing::Values(PathCase{"/", "/index.html"}, PathCase{"", "/index.html"},
                                           PathCase{"/exam/42", "/index.html"},
                                           PathCase{"/usb-device.svg/", "/usb-device.svg"},
                                           PathCase{"/usb%2Ddevice.svg", "/usb-device.svg"},
                                           PathCase{"/Index.html", "/index.html"}, PathCase{"/about", "/about.html"},
                                           PathCase{"/docs", "/docs/index.html"}, PathCase{"/%C3%A4.txt", "/ä.txt"},
                                           PathCase{"/%FF", "/index.html"}));

TEST(RequestPath, NothingWhenEvenTheIndexIsMissing) {
  MemoryAssets assets;
  assets.add("/app.js", "x");
  EXPECT_FALSE(resolve_asset(assets, "/missing"));
  // A lone FF byte is not valid UTF-8 and becomes U+FFFD (EF BF BD), while "%4" lacks its second
  // digit and stays as written. The literal is split because "\xBDb" would be read as one longer
  // hex escape.
  EXPECT_EQ(percent_decode("a%FFb%4"),
            "a\xEF\xBF\xBD"
            "b%4");
}

TEST(Bodies, BrotliBodiesAreDecodedAndBrokenOnesRefused) {
  std::string text(100000, 'x');
  // Every seventh byte becomes a letter, 'a' at 0, 'h' at 7, 'c' at 28, so the text is not one
  // single run.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(text.size()));
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = compressed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, compressed.data()));
  compressed.resize(size);

  auto decoded = decoded_body({compressed, "", Asset::Encoding::Brotli});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  // Half a stream must give no body at all, not the part that could be decoded.
  compressed.resize(size / 2);
  EXPECT_FALSE(decoded_body({compressed, "", Asset::Encoding::Brotli}));
}

TEST(Bodies, MimeTypesComeFromTheExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // The extension is matched without regard to case.
  EXPECT_EQ(mime_type_for("/assets/index-C.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("/KaTeX.woff2"), "font/woff2");
  // The dot belongs to a directory, so the file has no extension and gets the generic type.
  EXPECT_EQ(mime_type_for("/dir.v2/file"), "application/octet-stream");
}

}  // namespace
}  // namespace vk::shell
