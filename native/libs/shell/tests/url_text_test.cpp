// The log form of addresses: user info and the values of query and fragment redacted, the path
// kept, the whole cut short.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "shell/url_text.h"

namespace vk::shell {
namespace {

// The cases fix which parts of an address survive in the log: names, separators and paths stay,
// while values and user info go.
TEST(UrlText, LogFormHasNoQueryOrFragmentValues) {
  // A value runs from its '=' to the next '&' or the '#' that ends the query, so "code=1?2#" loses
  // "1?2" and keeps the bare '#'. An empty value stays empty, and a part without '=' is replaced
  // whole, as with "&c".
  const std::pair<const char*, const char*> cases[] = {
      {"qz://exam/1?token=abc", "qz://exam/1?token=<redacted>"},
      {"https://x.org/a?a=1&b=&c#f=2", "https://x.org/a?a=<redacted>&b=&<redacted>#f=<redacted>"},
      {"https://x.org/a?code=1?2#", "https://x.org/a?code=<redacted>#"},
      {"qz://exam/1#?token=abc", "qz://exam/1#?token=<redacted>"},
      {"https://x.org/a/b#access_token=abc&state=&x", "https://x.org/a/b#access_token=<redacted>&state=&<redacted>"},
      {"https://x.org/app#/route?code=1?2", "https://x.org/app#/route?code=<redacted>"},
      {"https://u:p@x.org/a?m=a@b", "https://<redacted>@x.org/a?m=<redacted>"},
      {"https://x.org/a#", "https://x.org/a#"},
      {"https://x.org/a", "https://x.org/a"},
      {"https://x.org/a?", "https://x.org/a?"},
  };
  for (const auto& [input, logged] : cases) EXPECT_EQ(redact_query(input), logged) << input;
}

TEST(UrlText, LoggableUrlIsRedactedAndCutShort) {
  const std::string long_path = "https://x.org/" + std::string(5000, 'p');
  const std::string logged = loggable_url(long_path + "?token=" + std::string(5000, 's'));
  EXPECT_TRUE(logged.starts_with("https://x.org/ppp")) << logged;
  EXPECT_LT(logged.size(), 1100u);
  // "https" holds a single 's', so three in a row could only come from the token's value.
  EXPECT_EQ(logged.find("sss"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vk::shell
