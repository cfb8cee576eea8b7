// The URLs of the navigation rules read as Node's WHATWG `URL` reads them: the serialisation,
// the host and the path of our reading must be Node's for every URL the rules' tables use and for
// hostile forms, and a URL Node refuses we refuse too.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/process.h"
#include "runtime/runtime.h"
#include "url.h"

namespace vk::app {
namespace {

// Hands a table of URL texts as JSON to a single Node process, then compares its answers one by
// one with what Url::parse gives for the same texts. Node's answer decides what is expected, so
// the table holds inputs only. Without a file at this path the test is skipped and compares
// nothing.
constexpr const char* kNode = "/usr/bin/node";

// Reads a JSON list of URL texts on standard input; writes Node's reading of each.
constexpr const char* kReadUrls = R"js(
let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const read = JSON.parse(input).map((text) => {
    if (!URL.canParse(text)) return null;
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
      // hostile and unusual forms
      "https://evil.com\\@docs.example.com/a",
      "https://evil.com%5C@docs.example.com/a",
      "https://a@b@docs.example.com/",
      "https://user:pa:ss@docs.example.com:443/",
      "https:docs.example.com/a",
      "https:/docs.example.com/a",
      "https:\\\\docs.example.com\\a\\b",
      "https:///docs.example.com/",
      "HTTP://EXAMPLE.com:080/a/./b/../c",
      "http://example.com/%2e%2E/x/.%2e/y",
      "http://ex%41mple.com/",
      "http://docs.example.com./a",
      "https://b\u00fccher.example/\u00e4?\u00f6#\u00fc",
      "http://fa\u00df.de/",
      "http://xn--bcher-kva.example/",
      "http://\uff21.example/",
      "http://0x7f.1/",
      "http://0177.0.0.1/",
      "http://4294967295/",
      "http://127.1/",
      "http://[0:0::1]/",
      "http://[1:0:0:2::3:0]/",
      "http://[::ffff:1.2.3.4]/",
      "http://h/a b?c d'#e f",
      "foo://h/a'b?c'd",
      "foo:/.//x",
      "foo:///x",
      "foo://h/a/../b",
      "file:/o:?",
      "file://localhost/C|/x",
      "file:///C:/../..",
      "file://host/share/a",
      "javascript:alert(1)",
      "data:text/html,<b>hi</b>",
      "wss://h:443/",
      "ws://h:443/",
      // refused by both
      "https://",
      "http://a@/",
      "http://exa mple.com/",
      "http://x.org:99999/",
      "http://x.org:8a/",
      "http://%ff/",
      "http://a%25b/",
      "http://1.2.3.4.5/",
      "http://256.0.0.1/",
      "http://[::1/",
      "http://[::1::2]/",
      "http://a<b/",
      "docs.example.com/a",
  };
  runtime::Runtime runtime(1);
  // The list travels on standard input, so the texts need only JSON escaping. The script parses
  // once its input ends.
  const auto output = runtime.block_on(
      runtime::output(runtime::Command{.argv = {kNode, "-e", kReadUrls}, .input = nlohmann::json(urls).dump()}));
  // An uncaught error in the script, such as a Node without URL.canParse, gives a failing exit
  // status, and the message then shows Node's error output.
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_TRUE(output->status.success()) << output->err;
  const auto node = nlohmann::json::parse(output->out);
  // The script maps each text to one entry, null when refused, so equal sizes let index i pair
  // both readings.
  ASSERT_EQ(node.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const auto ours = Url::parse(urls[i]);
    // A null entry has no fields to compare, hence the continue.
    if (node[i].is_null()) {
      EXPECT_FALSE(ours) << "Node refuses it; we read " << ours->text;
      continue;
    }
    // This ends the whole test on failure, because the lines below dereference the result; later
    // URLs then go unchecked.
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->text, node[i]["href"]);
    // Node gives an empty hostname where a URL has none, as for "about:blank", so a missing host
    // of ours counts as equal to an empty one.
    EXPECT_EQ(ours->host.value_or(""), node[i]["hostname"]);
    EXPECT_EQ(ours->path, node[i]["pathname"]);
  }
}

}  // namespace
}  // namespace vk::app
