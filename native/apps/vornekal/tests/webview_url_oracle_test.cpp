// The URLs of the navigation rules read as Node's WHATWG `URL` reads them: the serialisation,
// the host and the path that our curl-based reading gives must be Node's for every URL the rules'
// tables use.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/process.h"
#include "runtime/runtime.h"
#include "service/webview/webview_models.h"

namespace vk::app {
namespace {

constexpr const char* kNode = "/usr/bin/node";

// Reads a JSON list of URL texts on standard input; writes Node's reading of each.
constexpr const char* kReadUrls = R"js(
let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const read = JSON.parse(input).map((text) => {
    const url = new URL(text);
    return { href: url.href, hostname: url.hostname, pathname: url.pathname };
  });
  process.stdout.write(JSON.stringify(read));
});
)js";

TEST(WebviewUrlOracle, CurlReadsTheRulesUrlsAsTheUrlStandard) {
  if (!std::filesystem::exists(kNode)) GTEST_SKIP() << "Node is not installed at " << kNode;
  const std::vector<std::string> urls{
      "https://docs.example.com/a?x=1",
      "https://web.example.com/a?y=2",
      "https://docs.example.com/a#part",
      "https://docs.example.com/b",
      "https://other.org/a",
      "https://shop.example.co.uk/",
      "https://mail.example.co.uk/any/where?q",
      "https://example.com/",
      "https://a.example.com.au/",
      "https://b.other.com.au/x",
      "https://shop.example.com.au/",
      "http://10.0.0.1/a",
      "http://192.168.1.1/b",
      "http://127.0.0.1:8080/x",
      "http://[::1]/x",
      "http://localhost/a",
      "file:///a",
      "file:///srv/a.html",
      "about:blank",
      "https://cdn.example.com/clip.mp4",
      "https://example.com/movies/list",
      "HTTPS://Docs.Example.COM",
      "  http://x.org:80/a/../b c  ",
      "https://login.other.net/sso",
      "https://docs.cloud.org/d/1/edit",
  };
  runtime::Runtime runtime(1);
  const auto output = runtime.block_on(runtime::output(
      runtime::Command{.argv = {kNode, "-e", kReadUrls}, .input = nlohmann::json(urls).dump()}));
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_TRUE(output->status.success()) << output->err;
  const auto node = nlohmann::json::parse(output->out);
  ASSERT_EQ(node.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const auto ours = service::Url::parse(urls[i]);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->text, node[i]["href"]);
    EXPECT_EQ(ours->host.value_or(""), node[i]["hostname"]);
    EXPECT_EQ(ours->path, node[i]["pathname"]);
  }
}

}  // namespace
}  // namespace vk::app
