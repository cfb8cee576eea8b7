// The first files of an application page, made ready before the engine asks for them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "asset_prefetch.h"
#include "runtime/runtime.h"
#include "shell/assets.h"

namespace vk::shell::detail {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPage =
    "<!doctype html><html><head>"
    "<script type=\"module\" crossorigin src=\"/assets/app.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/app.css\">"
    "<link rel=\"icon\" href=\"//elsewhere.example/icon.png\">"
    "<script src=\"relative.js\"></script>"
    "</head><body><a href=\"/about.html\">About</a></body></html>";

std::shared_ptr<MemoryAssets> page_assets() {
  auto assets = std::make_shared<MemoryAssets>();
  assets->add("/index.html", kPage).add("/assets/app.js", "script").add("/assets/app.css", "style");
  return assets;
}

// The body handed out for `path`, or "(none)" when nothing waits for it.
std::string taken(AssetPrefetch& prefetch, const std::string& path) {
  auto body = prefetch.take(path);
  if (!body) return "(none)";
  if (body->wait_for(30s) != std::future_status::ready) return "(not ready within 30 s)";
  auto asset = body->get();
  return asset ? std::string(asset->bytes.begin(), asset->bytes.end()) : "(not found)";
}

TEST(AssetPrefetch, ThePageAndTheScriptsAndStylesItNamesAreHandedOutOnce) {
  runtime::Runtime runtime(1);
  AssetPrefetch prefetch;
  prefetch.start(runtime, page_assets(), "/index.html");
  EXPECT_EQ(taken(prefetch, "/index.html"), kPage);
  EXPECT_EQ(taken(prefetch, "/assets/app.js"), "script");
  EXPECT_EQ(taken(prefetch, "/assets/app.css"), "style");
  // Each once: a later request is served as any other.
  EXPECT_EQ(taken(prefetch, "/assets/app.js"), "(none)");
  EXPECT_EQ(taken(prefetch, "/index.html"), "(none)");
  // Not other hosts' files, relative paths or the pages it links to.
  EXPECT_EQ(taken(prefetch, "//elsewhere.example/icon.png"), "(none)");
  EXPECT_EQ(taken(prefetch, "relative.js"), "(none)");
  EXPECT_EQ(taken(prefetch, "/about.html"), "(none)");
}

TEST(AssetPrefetch, TheNextPageDropsWhatTheLastOneNeverAskedFor) {
  runtime::Runtime runtime(1);
  AssetPrefetch prefetch;
  prefetch.start(runtime, page_assets(), "/index.html");
  EXPECT_EQ(taken(prefetch, "/index.html"), kPage);
  prefetch.start(runtime, page_assets(), "/assets/app.css");
  EXPECT_EQ(taken(prefetch, "/assets/app.js"), "(none)");
  EXPECT_EQ(taken(prefetch, "/assets/app.css"), "style");
}

}  // namespace
}  // namespace vk::shell::detail
