// A child web view's navigation rules: the input is a rule letter (S, D or C), the reference URL
// and, after a line break, the URL about to be loaded. Every URL that parses reads back as itself
// from its text, a root domain is a suffix of its host, and each decision is the rule's: only web
// URLs are ever allowed, and under SinglePage and Domain only on the reference's site.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "service/webview/webview_helpers.h"
#include "url.h"

namespace {

using vk::app::Url;
using vk::app::service::NavigationRestriction;
using vk::fuzz::check;

std::optional<Url> parse_checked(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  const auto again = Url::parse(url->text);
  check(again.has_value(), "a URL's text parses again");
  check(again->text == url->text && again->host == url->host && again->path == url->path &&
            again->scheme == url->scheme && again->host_is_ip == url->host_is_ip,
        "a URL's text parses to the same URL");
  if (const auto root = vk::app::service::get_root_domain(*url)) {
    check(url->host && !url->host_is_ip, "only a domain name has a root");
    check(*url->host == *root || url->host->ends_with("." + *root), "the root is a suffix of the host");
  }
  return std::move(*url);
}

bool is_web(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// Same site, said independently of the rules' code: equal root domains, or, without one, the
// same host.
bool same_site(const Url& a, const Url& b) {
  const auto root = vk::app::service::get_root_domain(a);
  if (root) return root == vk::app::service::get_root_domain(b);
  return !vk::app::service::get_root_domain(b) && a.host && a.host == b.host;
}

NavigationRestriction restriction_of(char letter) {
  switch (letter) {
    case 'S': return NavigationRestriction::SinglePage;
    case 'D': return NavigationRestriction::Domain;
    default: return NavigationRestriction::CloudDocument;
  }
}

// A channel whose page is gone: the rules' load events go nowhere.
const vk::shell::Channel kNoPage(std::weak_ptr<vk::shell::Webview>(), 0, 0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vk::fuzz::text_of(data, size);
  if (text.empty()) return 0;
  const auto restriction = restriction_of(text[0]);
  text.remove_prefix(1);
  const auto line_break = text.find('\n');
  if (line_break == std::string_view::npos) {
    parse_checked(text);
    return 0;
  }
  const auto reference = parse_checked(text.substr(0, line_break));
  const std::string next_text(text.substr(line_break + 1));
  const auto next = parse_checked(next_text);
  if (!reference) return 0;

  auto state = std::make_shared<vk::app::service::Guarded<vk::app::service::WebviewState>>();
  state->value.url = *reference;
  state->value.navigation_restriction = restriction;
  const bool allowed = vk::app::service::handle_on_navigation(state, next_text, kNoPage);

  bool expected = next && is_web(*next);
  if (restriction != NavigationRestriction::CloudDocument)
    expected = expected && is_web(*reference) && same_site(*reference, *next);
  if (restriction == NavigationRestriction::SinglePage) expected = expected && reference->path == next->path;
  check(allowed == expected, "the decision is the rule's");
  check(state->value.history.size() == (allowed ? 1u : 0u), "only an allowed navigation is recorded");
  const auto& now = state->value.url;
  const bool followed = allowed && restriction == NavigationRestriction::CloudDocument;
  check(now == (followed ? *next : *reference), "only a first load's navigation moves the reference");
  return 0;
}
