// The exam web views on the headless back end: URLs and the navigation rules as tables, and the
// ten web-view commands through the command table, with their sizes, history, load events, load
// timer on a manual clock, every error text and what child pages may call.

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "command/webview.h"
#include "runtime/time.h"
#include "service/webview/webview_helpers.h"
#include "service/webview/webview_service.h"
#include "shell/headless.h"
#include "shell/url_text.h"
#include "tracing/testing.h"

namespace vk::app {
namespace {

using service::NavigationRestriction;
using service::SharedWebviewState;
using shell::Json;

// Parses a URL the test takes for granted. A failed parse is recorded as a test failure but does
// not stop the test: the caller goes on with a default Url. The error is read only in the failure
// message, which gtest builds only when the expectation fails.
Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(Url{});
}

// Makes the record of a child without a window or web view, so the handlers can be called
// directly. Each call gives an independent record with its own history and its own count of
// refusals. The fields are set without the lock because nobody else holds the pointer yet.
SharedWebviewState state_for(NavigationRestriction restriction, std::string_view reference) {
  auto state = std::make_shared<service::Guarded<service::WebviewState>>();
  state->value.label = "tool";
  state->value.url = url(reference);
  state->value.navigation_restriction = restriction;
  return state;
}

// A channel whose page is gone: sending fails, which the handlers ignore.
const shell::Channel kNoPage(std::weak_ptr<shell::Webview>(), 0, 0);

// Rows with a `text` must parse to exactly that text, host, path and IP flag. Rows with a null
// `text` must be refused with exactly `error`, as the commands pass that wording on to the page.
TEST(WebviewUrl, ParsesAsTheUrlStandardSerialises) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: refused with `error`
    const char* host;  // nullptr: no host
    const char* path;
    bool ip;
    const char* error;
  };
  const Case cases[] = {
      {"https://docs.example.com/a?x=1#f", "https://docs.example.com/a?x=1#f", "docs.example.com", "/a", false, ""},
      {"HTTPS://Docs.Example.COM", "https://docs.example.com/", "docs.example.com", "/", false, ""},
      {"  http://x.org:80/a/../b c  ", "http://x.org/b%20c", "x.org", "/b%20c", false, ""},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", "127.0.0.1", "/x", true, ""},
      {"http://[::1]/x", "http://[::1]/x", "[::1]", "/x", true, ""},
      {"file:///srv/a.html", "file:///srv/a.html", nullptr, "/srv/a.html", false, ""},
      {"about:blank", "about:blank", nullptr, "blank", false, ""},
      // read as the web reads them, whatever a stricter parser would make of them
      {"https://evil.com\\@docs.example.com/a", "https://evil.com/@docs.example.com/a", "evil.com",
       "/@docs.example.com/a", false, ""},
      {"https:docs.example.com/a", "https://docs.example.com/a", "docs.example.com", "/a", false, ""},
      {"https:\\\\docs.example.com\\a\\..\\b", "https://docs.example.com/b", "docs.example.com", "/b", false, ""},
      {"https://B\xc3\xbc"
       "cher.example/\xc3\xa4",
       "https://xn--bcher-kva.example/%C3%A4", "xn--bcher-kva.example", "/%C3%A4", false, ""},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/", true, ""},
      {"http://[0:0::1]:80/", "http://[::1]/", "[::1]", "/", true, ""},
      {"https://u:p@x.org:443/a/./b/%2e%2E/c", "https://u:p@x.org/a/c", "x.org", "/a/c", false, ""},
      {"file:/o:?", "file:///o:?", nullptr, "/o:", false, ""},
      {"javascript:alert(1)", "javascript:alert(1)", nullptr, "alert(1)", false, ""},
      {"example.com", nullptr, nullptr, "", false, "relative URL without a base"},
      {"/just/a/path", nullptr, nullptr, "", false, "relative URL without a base"},
      {"", nullptr, nullptr, "", false, "relative URL without a base"},
      {"http://exa mple.com/", nullptr, nullptr, "", false, "invalid domain character"},
      {"http://x.org:99999/", nullptr, nullptr, "", false, "invalid port number"},
      {"http://\xff\xfe/", nullptr, nullptr, "", false, "invalid domain character"},
      {"http://%ff/", nullptr, nullptr, "", false, "invalid domain character"},
      {"https://", nullptr, nullptr, "", false, "empty host"},
      {"http://a@/", nullptr, nullptr, "", false, "empty host"},
      {"http://1.2.3.4.5/", nullptr, nullptr, "", false, "invalid IPv4 address"},
      {"http://[::1/", nullptr, nullptr, "", false, "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = Url::parse(c.input);
    // A refused URL has no value to look at, so the row ends here. Reading `parsed->text` below
    // would be undefined for it.
    if (!c.text) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->text, c.text);
    // Compared as an optional, so that a URL without a host, such as "about:blank", is told apart
    // from one whose host is an empty string.
    EXPECT_EQ(parsed->host, c.host ? std::optional<std::string>(c.host) : std::nullopt);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->host_is_ip, c.ip);
    // Serialising must be stable: the text of a parsed URL parses again to the same text.
    // Otherwise a URL could change its meaning between the check of a navigation and a later use
    // of its stored text.
    const auto again = Url::parse(parsed->text);
    ASSERT_TRUE(again) << "the text does not parse again: " << again.error();
    EXPECT_EQ(again->text, parsed->text);
  }
}

// An international name reads the same whatever the process's locale.
TEST(WebviewUrl, InternationalNamesDoNotDependOnTheLocale) {
  // With a null locale setlocale only asks for the current one. The string it returns may be
  // overwritten by the next setlocale call, so it is copied before the loop changes the locale.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  const std::string restore = saved ? saved : "C";
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // A locale that is not installed gives null and leaves the current one in force, so the row is
    // skipped instead of testing the previous locale twice.
    if (!std::setlocale(LC_ALL, locale)) continue;
    const auto parsed = Url::parse("https://m\xc3\xbcnchen.example/");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host, "xn--mnchen-3ya.example");
  }
  std::setlocale(LC_ALL, restore.c_str());
}

// The root domain is what the Domain and SinglePage rules compare. "shop.example.co.uk" keeps
// three labels, because "co.uk" counts as one ending, while "a.b.c.example.org" keeps two. A null
// means there is none: a name without a dot, an IP address, no host, a one-letter ending or an
// underscore next to the ending. The navigation rules then compare whole hosts.
TEST(WebviewUrl, RootDomainFollowsThePattern) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://docs.example.com/", "example.com"},
      {"https://shop.example.co.uk/", "example.co.uk"},
      {"https://shop.example.com.au/", "com.au"},
      {"https://a.b.c.example.org/", "example.org"},
      {"https://my-site.io/", "my-site.io"},
      {"http://localhost/", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://[::1]/", nullptr},
      {"file:///a", nullptr},
      {"https://example.c/", nullptr},
      {"https://evil_example.com/", nullptr},
      {"https://a.evil!docs.example.com/", "example.com"},
  };
  for (const auto& [input, root] : cases)
    EXPECT_EQ(service::get_root_domain(url(input)), root ? std::optional<std::string>(root) : std::nullopt) << input;
}

// The whole URL text is searched, with case mattering: the path "/movies/list" and the query
// "f=webm" both count, "clip.MP4" does not. A match has consequences beyond its name, since a
// navigation to such a URL is treated as a finished load at once.
TEST(WebviewUrl, MediaUrlsContainAMarkerAnywhere) {
  EXPECT_TRUE(service::is_media_url(url("https://cdn.example.com/clip.mp4")));
  EXPECT_TRUE(service::is_media_url(url("https://example.com/movies/list")));
  EXPECT_TRUE(service::is_media_url(url("https://example.com/a?f=webm")));
  EXPECT_FALSE(service::is_media_url(url("https://example.com/clip.MP4")));
  EXPECT_FALSE(service::is_media_url(url("https://example.com/page")));
}

// Each row gives a fresh child the page `reference` and asks it for `next`. SinglePage compares
// root domain and path and ignores subdomain, query and fragment: from "docs.example.com/a?x=1" a
// move to "web.example.com/a?y=2" is allowed, one to "/b" is not. Domain compares the root domain
// alone. Both admit only web addresses, so even "about:blank" to itself is refused.
TEST(WebviewNavigation, RestrictionsAllowOnlyTheirUrls) {
  using R = NavigationRestriction;
  struct Case {
    R restriction;
    const char* reference;
    const char* next;
    bool allowed;
  };
  const Case cases[] = {
      {R::SinglePage, "https://docs.example.com/a?x=1", "https://web.example.com/a?y=2", true},
      {R::SinglePage, "https://docs.example.com/a?x=1", "https://docs.example.com/a#part", true},
      {R::SinglePage, "https://docs.example.com/a?x=1", "https://docs.example.com/b", false},
      {R::SinglePage, "https://docs.example.com/a?x=1", "https://other.org/a", false},
      {R::Domain, "https://shop.example.co.uk/", "https://mail.example.co.uk/any/where?q", true},
      {R::Domain, "https://shop.example.co.uk/", "https://example.com/", false},
      {R::Domain, "https://a.example.com.au/", "https://b.other.com.au/x", true},
      {R::Domain, "https://example.com/", "http://127.0.0.1/", false},
      {R::Domain, "http://127.0.0.1/", "https://example.com/", false},
      // a host without a root domain is a site of its own
      {R::Domain, "http://10.0.0.1/a", "http://10.0.0.1:8080/b", true},
      {R::Domain, "http://10.0.0.1/a", "http://192.168.1.1/b", false},
      {R::SinglePage, "http://localhost/a", "http://localhost/a?b", true},
      {R::SinglePage, "http://localhost/a", "http://127.0.0.1/a", false},
      {R::Domain, "http://127.0.0.1:8080/a", "https://evil.com./", false},
      {R::Domain, "http://localhost/a", "http://intranet/a", false},
      {R::Domain, "https://docs.example.com/", "https://docs.example.com./", false},
      {R::Domain, "https://docs.example.com/", "https://evil_example.com/", false},
      // only web pages, whatever the reference
      {R::Domain, "http://127.0.0.1/a", "javascript:alert(1)", false},
      {R::Domain, "http://localhost/a", "data:text/html,<b>x</b>", false},
      {R::Domain, "http://[::1]/a", "file:///etc/passwd", false},
      {R::Domain, "file:///a", "file:///b", false},
      {R::SinglePage, "about:blank", "about:blank", false},
      // as the web view reads them
      {R::Domain, "https://docs.example.com/a", "https://evil.com\\@docs.example.com/a", false},
      {R::Domain, "https://docs.example.com/a", "https:docs.example.com/b", true},
      {R::SinglePage, "https://docs.example.com/a", "https:\\\\web.example.com\\a", true},
  };
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " -> " + c.next);
    // The capture outlives the rows, so it is emptied for each one, and the count of events below
    // covers this row alone. The child must be new for each row as well: one that had already
    // refused something would keep the next refusal out of the log.
    capture.clear();
    const auto state = state_for(c.restriction, c.reference);
    EXPECT_EQ(service::handle_on_navigation(state, url(c.next), kNoPage), c.allowed);
    // Only an allowed navigation enters the history. A refused one must leave no entry, or
    // stepping back could lead to a page the child was never permitted to show.
    EXPECT_EQ(state->value.history.size(), c.allowed ? 1u : 0u);
    const auto events = capture.events();
    if (c.allowed) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "app_lib::service::webview::webview_helpers");
      // Both URLs are expected in their serialised form with the query values redacted, not as the
      // table spells them. For a row with backslashes the log therefore shows the host that was
      // really judged.
      EXPECT_EQ(events[0].message,
                fmt::format("webview navigation: status='restricted' restriction='{}', url='{}', next_url='{}'",
                            service::restriction_name(c.restriction), shell::redact_query(url(c.reference).text),
                            shell::redact_query(url(c.next).text)));
    }
  }
}

// Walks through the four ways a URL reaches the log: a refused URL, a refused text that does not
// parse, a media address and a finished page load. Query names stay readable, while values and
// fragments are replaced, even in a text the parser rejected.
TEST(WebviewNavigation, LogsHoldNoQueryValues) {
  tracing::testing::ScopedCapture capture;
  const auto state = state_for(NavigationRestriction::SinglePage, "https://docs.example.com/a?session=s3cr3t");
  EXPECT_FALSE(service::handle_on_navigation(state, url("https://docs.example.com/b?code=t0ken#x"), kNoPage));
  // A child of its own, as one child logs only the first of a run of refusals.
  const auto second = state_for(NavigationRestriction::SinglePage, "https://docs.example.com/a");
  EXPECT_FALSE(service::handle_on_navigation(second, std::string("https://exa mple.com/?code=t0ken"), kNoPage));
  // The marker sits in the name of a query parameter, which is enough to make this a media URL.
  // The navigation is allowed, as the path is still "/a", and the handler itself writes the
  // 'finished' line without a page-load event.
  EXPECT_TRUE(service::handle_on_navigation(state, url("https://docs.example.com/a?clip.mp4=t0ken"), kNoPage));
  // The page-load handler is not given the child's record, only its did_load and finished_loads,
  // and takes the URL it logs from the event.
  service::handle_on_page_load({shell::PageLoadEvent::Kind::Finished, "https://docs.example.com/a?x=t0ken"}, kNoPage,
                               state->value.did_load, *state->value.finished_loads);
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) messages.push_back(event.message);
  // The list is compared whole, so an additional line or another order fails the test just as a
  // leaked value does.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "webview navigation: status='restricted' restriction='SinglePage', "
                          "url='https://docs.example.com/a?session=<redacted>', "
                          "next_url='https://docs.example.com/b?code=<redacted>#<redacted>'",
                          "webview navigation: status='restricted' url='https://exa mple.com/?code=<redacted>' "
                          "(invalid domain character)",
                          "webview navigation status='finished': url='https://docs.example.com/a?clip.mp4=<redacted>'",
                          "webview navigation status='finished': url='https://docs.example.com/a?x=<redacted>'",
                      }));
}

// A hostile page may retry a refused navigation endlessly; each child logs the first refusal of a
// run and only counts the rest, valid URL or not.
TEST(WebviewNavigation, RepeatedRefusalsAreLoggedOnce) {
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::warn);
  const auto state = state_for(NavigationRestriction::SinglePage, "https://docs.example.com/a");
  // Makes 100 refusals, switching between a new valid address and a text that does not parse. One
  // line for all of them shows that neither a different URL nor the other overload of the handler
  // starts a new run.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(service::handle_on_navigation(state, url("https://evil.com/" + std::to_string(i)), kNoPage));
    EXPECT_FALSE(service::handle_on_navigation(state, std::string("https://exa mple.com/"), kNoPage));
  }
  EXPECT_EQ(capture.events().size(), 1u);

  capture.clear();
  const auto other = state_for(NavigationRestriction::SinglePage, "https://docs.example.com/a");
  EXPECT_FALSE(service::handle_on_navigation(other, url("https://evil.com/"), kNoPage));
  EXPECT_EQ(capture.events().size(), 1u) << "another child's first refusal is logged";
}

// Until the first load finishes, each allowed navigation replaces the child's own URL, so the
// reference moves from start.example.com by way of login.other.net to docs.cloud.org. Following
// redirects does not lift the limit to web addresses: the data: URL is refused and leaves the
// reference as it was.
TEST(WebviewNavigation, CloudDocumentFollowsRedirectsUntilTheFirstLoad) {
  const auto state = state_for(NavigationRestriction::CloudDocument, "https://start.example.com/open");
  EXPECT_TRUE(service::handle_on_navigation(state, url("https://login.other.net/sso"), kNoPage));
  EXPECT_TRUE(service::handle_on_navigation(state, url("https://docs.cloud.org/d/1/edit"), kNoPage));
  EXPECT_FALSE(service::handle_on_navigation(state, url("data:text/html,<b>x</b>"), kNoPage));
  EXPECT_EQ(state->value.url.text, "https://docs.cloud.org/d/1/edit");
  service::handle_on_page_load({shell::PageLoadEvent::Kind::Finished, "https://docs.cloud.org/d/1/edit"}, kNoPage,
                               state->value.did_load, *state->value.finished_loads);
  EXPECT_TRUE(service::handle_on_navigation(state, url("https://www.cloud.org/d/1/edit?tab=2"), kNoPage));
  EXPECT_FALSE(service::handle_on_navigation(state, url("https://docs.cloud.org/d/2/edit"), kNoPage));
  EXPECT_FALSE(service::handle_on_navigation(state, url("https://start.example.com/open"), kNoPage));
  EXPECT_EQ(state->value.url.text, "https://docs.cloud.org/d/1/edit");
}

// CloudDocument before its first load is the most permissive state a child can be in. Text that
// does not parse is refused even there and adds nothing to the history.
TEST(WebviewNavigation, UnparsableUrlsAreRefused) {
  const auto state = state_for(NavigationRestriction::CloudDocument, "https://start.example.com/");
  EXPECT_FALSE(service::handle_on_navigation(state, std::string("http://exa mple.com/"), kNoPage));
  EXPECT_TRUE(state->value.history.empty());
}

// The scale factor is cut to a whole number before multiplying: 1.5 becomes 1, so 80 stays 80, and
// 0.5 becomes 0. Negative factors and NaN count as 0, and a factor too large for 32 bits becomes
// 4,294,967,295. The product itself wraps: 3,000,000,000 x 2 = 6,000,000,000, less 4,294,967,296,
// is 1,705,032,704.
TEST(WebviewCommands, TopIsScaledByTheWholeScaleFactor) {
  const struct {
    std::uint32_t top;
    double scale;
    std::uint32_t physical;
  } cases[] = {
      {80, 1.0, 80},
      {80, 2.0, 160},
      {80, 1.5, 80},
      {80, 0.5, 0},
      {80, -3.0, 0},
      {80, std::nan(""), 0},
      {3'000'000'000u, 2.0, 1'705'032'704u},
      {1, 1e12, 4'294'967'295u},
  };
  for (const auto& c : cases) EXPECT_EQ(command::physical_top(c.top, c.scale), c.physical) << c.top << " x " << c.scale;
}

// ---- through the command table ----

class Webviews : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    start();
  }

  // Builds the `payload` argument of open_webview. Downloads are always forbidden here, and
  // copying is too unless `copy` is set. A test that needs either display mode or restriction to
  // matter should name it instead of leaning on the defaults.
  static Json request(const std::string& label, const std::string& url, const std::string& mode = "FullScreen",
                      const std::string& restriction = "SinglePage", std::uint32_t top = 0, bool copy = false) {
    return Json{{"label", label},
                {"url", url},
                {"displayMode", mode},
                {"navigationRestriction", restriction},
                {"top", top},
                {"allowTextCopy", copy},
                {"allowContentDownload", false}};
  }

  // Opens a child with its load events on `channel` and lets its first navigation happen.
  std::string open(const Json& payload, std::uint32_t channel = 1) {
    // The channel travels as a string with its number after the prefix. The answer is kept before
    // the main loop is pumped, so it is the command's own result and does not depend on how the
    // first navigation goes.
    auto answer = call("open_webview",
                       Json{{"onEvent", "__CHANNEL__:" + std::to_string(channel)}, {"payload", payload}});
    backend_->pump();
    return answer;
  }

  std::shared_ptr<shell::HeadlessWebview> child(std::string_view label) { return backend_->headless_webview(label); }
  shell::HeadlessWindow& window() { return *backend_->headless_window("main"); }

  // Returns the service's record of a child, or null for a label it does not track. The service
  // must exist. The lock covers only the lookup: the shared pointer keeps the record alive
  // afterwards, but its contents have a mutex of their own, which a caller must take when other
  // threads may be writing.
  SharedWebviewState tracked(std::string_view label) {
    std::lock_guard lock(state().webview_mutex);
    return state().webview_service->find(label);
  }

  // Copies the URL texts under the record's own lock, oldest entry first. With `forward` it reads
  // the list of pages stepped back from, where the last entry is the one navigate_forward takes
  // next. The label must be tracked, since the record is used without a null check.
  std::vector<std::string> history(std::string_view label, bool forward = false) {
    const auto shared = tracked(label);
    std::lock_guard lock(shared->mutex);
    std::vector<std::string> out;
    for (const auto& entry : forward ? shared->value.forward_history : shared->value.history) out.push_back(entry.text);
    return out;
  }

  // The load events of a child go to the page that opened it, here the main one, so they are read
  // from "main" and not from the child. Messages add up over the whole test: a later check sees
  // the earlier events again.
  std::vector<Json> events(std::uint32_t channel) {
    return backend_->headless_webview("main")->channel_messages(channel);
  }

  // Waits (pumping the main thread) until `count` load events arrived on `channel`.
  std::vector<Json> await_events(std::uint32_t channel, std::size_t count) {
    // A wait that runs out is recorded as a failure, and the events so far are still returned, so
    // the caller's comparison shows what did arrive.
    EXPECT_TRUE(backend_->pump_until([&] { return events(channel).size() >= count; }))
        << "waited for " << count << " load events on channel " << channel;
    return events(channel);
  }

  static Json event(const char* name) { return Json{{"event", name}}; }
};

TEST_F(Webviews, CommandsAnswerTheirFixedTextWhileTheServiceIsMissing) {
  {
    // The lock ends with this block, before the first command runs. Held any longer, it would
    // block a command that needs the same mutex to look for the service.
    std::lock_guard lock(state().webview_mutex);
    state().webview_service.reset();
  }
  const Json payload = request("tool", "https://example.com/");
  // The second row shows the order inside open_webview: the URL is parsed before the service is
  // looked up, so a bad URL is reported as such even with no service. hide_all_webviews succeeds
  // because it works on the window's web views and needs no service.
  const struct {
    const char* command;
    Json args;
    const char* answer;
  } cases[] = {
      {"open_webview", {{"onEvent", "__CHANNEL__:1"}, {"payload", payload}}, "error: Error creating webview"},
      {"open_webview",
       {{"onEvent", "__CHANNEL__:1"}, {"payload", request("tool", "example.com")}},
       "error: Error parsing URL: relative URL without a base"},
      {"close_webview", {{"label", "tool"}}, "error: Error closing webview"},
      {"close_all_webviews", Json::object(), "error: Error closing all webviews"},
      {"update_display_mode",
       {{"label", "tool"}, {"displayMode", "SplitScreen"}},
       "error: Error updating display mode"},
      {"navigate_back", {{"label", "tool"}}, "error: Error navigating back"},
      {"navigate_forward", {{"label", "tool"}}, "error: Error navigating forward"},
      {"hide_all_webviews", Json::object(), "ok: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command;
}

TEST_F(Webviews, ChildrenAreSizedFromTheWindowAndTheirDisplayMode) {
  // The odd width shows the rounding: split screen gives 1201 / 2 = 600, full screen the whole
  // 1201. The height is what remains below `top`, 800 - 100 = 700, in both modes.
  window().resize({1201, 800});
  ASSERT_EQ(open(request("tool", "https://example.com/", "SplitScreen", "SinglePage", 100)), "ok: null");
  EXPECT_EQ(child("tool")->position(), (shell::Position{0, 100}));
  EXPECT_EQ(child("tool")->size(), (shell::Size{600, 700}));
  EXPECT_EQ(call("update_display_mode", Json{{"label", "tool"}, {"displayMode", "FullScreen"}}), "ok: null");
  EXPECT_EQ(child("tool")->size(), (shell::Size{1201, 700}));
  // Later window sizes leave children as they are; the main page follows the window.
  window().resize({1000, 700});
  EXPECT_EQ(child("tool")->size(), (shell::Size{1201, 700}));
  EXPECT_EQ(child("main")->size(), (shell::Size{1000, 700}));
  // The names of the display modes are matched with their case. A wrong one is refused while the
  // arguments are read, before the child is touched.
  EXPECT_EQ(call("update_display_mode", Json{{"label", "tool"}, {"displayMode", "splitscreen"}}),
            "error: invalid args `displayMode` for command `update_display_mode`: unknown variant `splitscreen`, "
            "expected `FullScreen` or `SplitScreen`");
}

TEST_F(Webviews, TopFollowsTheWindowsScaleFactor) {
  window().resize({600, 400});
  const struct {
    double scale;
    std::int32_t y;
  } cases[] = {{1.0, 80}, {2.0, 160}, {1.5, 80}};
  std::uint32_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    window().set_scale_factor(c.scale);
    // Read again for each row, after the scale factor is set, so the expected height follows
    // whatever size the window then reports. With a scale of 2.0 the child starts at 80 x 2 = 160
    // and is 160 shorter than the window; with 1.5 it starts at 80.
    const auto inner = window().inner_size().value();
    ASSERT_EQ(open(request("tool", "https://example.com/", "FullScreen", "SinglePage", 80), channel++), "ok: null");
    EXPECT_EQ(child("tool")->position(), (shell::Position{0, c.y}));
    EXPECT_EQ(child("tool")->size(), (shell::Size{inner.width, inner.height - static_cast<std::uint32_t>(c.y)}));
    // Shown again with the same payload: the same height.
    ASSERT_EQ(call("hide_webview", Json{{"label", "tool"}}), "ok: null");
    // Opening a label that is already tracked takes the path that shows and resizes the child
    // rather than creating one. Both paths must scale `top` alike, or a child would change its
    // height each time it is hidden and shown.
    ASSERT_EQ(open(request("tool", "https://example.com/", "FullScreen", "SinglePage", 80), channel++), "ok: null");
    EXPECT_EQ(child("tool")->size().height, inner.height - static_cast<std::uint32_t>(c.y));
    // Closing makes the next row create a new child. One that was merely shown again would keep
    // the position worked out with the previous scale factor.
    ASSERT_EQ(call("close_webview", Json{{"label", "tool"}}), "ok: null");
  }
}

TEST_F(Webviews, OpenShowHideAndClose) {
  ASSERT_EQ(open(request("tool", "https://docs.example.com/a", "FullScreen", "Domain", 50)), "ok: null");
  EXPECT_EQ(child("tool")->navigations(), std::vector<std::string>{"https://docs.example.com/a"});
  // Scripts are compared in the order in which they are installed. The copy script is built with
  // false because the request did not allow copying.
  EXPECT_EQ(child("tool")->config().page_scripts,
            (std::vector<std::string>{service::restriction_script(), service::copy_script(false)}));

  // Hiding pauses the first video; showing again keeps the page, only width and top follow.
  ASSERT_EQ(call("hide_webview", Json{{"label", "tool"}}), "ok: null");
  EXPECT_FALSE(child("tool")->visible());
  EXPECT_EQ(child("tool")->scripts(), std::vector<std::string>{service::pause_video_script()});
  ASSERT_EQ(open(request("tool", "https://other.org/", "SplitScreen", "SinglePage", 100)), "ok: null");
  EXPECT_TRUE(child("tool")->visible());
  // The second open named another URL and another restriction, and neither is taken over: there is
  // still a single navigation, and the child keeps its Domain rule. To change them a caller has to
  // close the child first.
  EXPECT_EQ(child("tool")->navigations().size(), 1u);
  EXPECT_EQ(child("tool")->size(), (shell::Size{600, 700}));
  EXPECT_EQ(child("tool")->position(), (shell::Position{0, 50}));
  EXPECT_EQ(tracked("tool")->value.navigation_restriction, NavigationRestriction::Domain);

  // Labels nobody carries, and the main page, are no children.
  EXPECT_EQ(call("hide_webview", Json{{"label", "nope"}}), "error: Error retrieving webview by label");
  EXPECT_EQ(call("hide_webview", Json{{"label", "main"}}), "error: Error retrieving webview by label");
  EXPECT_EQ(call("refresh", Json{{"label", "main"}}), "error: Error retrieving webview by label");
  EXPECT_EQ(call("navigate_home", Json{{"label", "main"}, {"url", "https://example.com/"}}),
            "error: Error retrieving webview by label");
  EXPECT_TRUE(child("main")->visible());
  EXPECT_TRUE(child("main")->navigations().size() == 1);
  // Unlike hide_webview, refresh and navigate_home, these commands treat an unknown label as
  // nothing to do and answer ok, so closing a child that is already gone is no error.
  // update_display_mode below behaves the same way.
  for (const char* command : {"close_webview", "navigate_back", "navigate_forward"})
    EXPECT_EQ(call(command, Json{{"label", "nope"}}), "ok: null") << command;
  EXPECT_EQ(call("update_display_mode", Json{{"label", "nope"}, {"displayMode", "SplitScreen"}}), "ok: null");

  // The window-wide commands reach untracked children too, never the main page.
  ASSERT_TRUE(
      window().add_child({.label = "stray", .url = shell::WebviewUrl::external("https://x.org/")}, {0, 0}, {10, 10}));
  ASSERT_EQ(open(request("second", "https://docs.example.com/a"), 2), "ok: null");
  ASSERT_EQ(call("hide_all_webviews"), "ok: null");
  for (const char* label : {"tool", "stray", "second"}) EXPECT_FALSE(child(label)->visible()) << label;
  EXPECT_TRUE(child("main")->visible());
  // hide_all_webviews only hides. It does not run the pause script that hide_webview runs in its
  // child first.
  EXPECT_TRUE(child("second")->scripts().empty());

  ASSERT_EQ(call("close_webview", Json{{"label", "tool"}}), "ok: null");
  // A closed child may be gone from the back end or still be there marked as closed, and either
  // will do. What must be gone is the service's record, since a leftover one would make the next
  // open try to show a closed child.
  EXPECT_TRUE(child("tool") == nullptr || child("tool")->is_closed());
  EXPECT_EQ(tracked("tool"), nullptr);
  ASSERT_EQ(call("close_all_webviews"), "ok: null");
  EXPECT_EQ(state().webview_service->tracked(), 0u);
  EXPECT_EQ(window().webviews().size(), 1u);
  EXPECT_FALSE(child("main")->is_closed());

  // Opened again: a new child with a fresh history.
  ASSERT_EQ(open(request("second", "https://docs.example.com/a"), 3), "ok: null");
  EXPECT_EQ(history("second"), std::vector<std::string>{"https://docs.example.com/a"});
}

TEST_F(Webviews, HistoryStepsBackAndForward) {
  ASSERT_EQ(open(request("doc", "https://docs.example.com/a", "FullScreen", "Domain")), "ok: null");
  // Acts as a page that navigates by itself and returns whether the child's navigation handler
  // allowed it.
  auto visit = [&](const std::string& to) { return child("doc")->fire_navigation(to); };
  const std::string a = "https://docs.example.com/a", b = "https://docs.example.com/b",
                    c = "https://docs.example.com/c";
  // The child already went to this page when it was opened. The history checked below still holds
  // it once, so a navigation to the current entry adds nothing. Stepping and reloading depend on
  // this, as they also cause navigations.
  ASSERT_TRUE(visit(a));
  ASSERT_TRUE(visit(b));
  ASSERT_TRUE(visit(c));
  EXPECT_EQ(history("doc"), (std::vector<std::string>{a, b, c}));
  EXPECT_FALSE(visit("https://elsewhere.org/"));
  EXPECT_EQ(history("doc").size(), 3u);

  auto step = [&](const char* command) {
    auto answer = call(command, Json{{"label", "doc"}});
    backend_->pump();
    return answer;
  };
  // Traced through: the history {a, b, c} becomes {a, b} with c put aside, then {a} with {c, b}
  // put aside. The page stepped back from goes to the end of the forward list, so navigate_forward
  // takes b before c.
  ASSERT_EQ(step("navigate_back"), "ok: null");
  EXPECT_EQ(child("doc")->url(), b);
  ASSERT_EQ(step("navigate_back"), "ok: null");
  EXPECT_EQ(child("doc")->url(), a);
  EXPECT_EQ(history("doc"), std::vector<std::string>{a});
  EXPECT_EQ(history("doc", true), (std::vector<std::string>{c, b}));
  // The number of navigations is kept because the URL alone could not tell "did nothing" from
  // "loaded the same page again".
  const auto navigations = child("doc")->navigations().size();
  ASSERT_EQ(step("navigate_back"), "ok: null");  // one entry: nothing to step over
  EXPECT_EQ(child("doc")->navigations().size(), navigations);

  ASSERT_EQ(step("navigate_forward"), "ok: null");
  EXPECT_EQ(child("doc")->url(), b);
  EXPECT_EQ(history("doc"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(history("doc", true), std::vector<std::string>{c});

  const std::string d = "https://docs.example.com/d";
  // Going to a new page drops what was put aside: c can no longer be reached forward. The step
  // forward after it therefore stays on d.
  ASSERT_EQ(call("navigate_home", Json{{"label", "doc"}, {"url", d}}), "ok: null");
  backend_->pump();
  EXPECT_EQ(history("doc"), (std::vector<std::string>{a, b, d}));
  EXPECT_TRUE(history("doc", true).empty());
  ASSERT_EQ(step("navigate_forward"), "ok: null");  // nothing forward
  EXPECT_EQ(child("doc")->url(), d);

  // A reload goes to the page the shell shows, which adds nothing to the history.
  ASSERT_EQ(step("refresh"), "ok: null");
  EXPECT_EQ(child("doc")->navigations().back(), d);
  EXPECT_EQ(history("doc").size(), 3u);
}

TEST_F(Webviews, FirstLoadIsTimedOnTheServicesClock) {
  runtime::ManualClock clock;
  // The clock has to be in place before the first child opens, so that the load timers sleep on it
  // and the ten seconds pass only when the test moves them.
  state().webview_service->set_clock(clock);
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::error);

  // Never loads: one Error after 10 s, Success when it loads after all.
  ASSERT_EQ(open(request("slow", "https://slow.example.com/"), 1), "ok: null");
  EXPECT_EQ(events(1), std::vector<Json>{event("Loading")});
  // Loads in time: no Error.
  ASSERT_EQ(open(request("fast", "https://fast.example.com/"), 2), "ok: null");
  child("fast")->fire_page_load(shell::PageLoadEvent::Kind::Started);
  child("fast")->fire_page_load(shell::PageLoadEvent::Kind::Finished);
  // A media file never finishes a page load: it counts as loaded at once.
  ASSERT_EQ(open(request("clip", "https://cdn.example.com/", "FullScreen", "Domain"), 3), "ok: null");
  // The timer's handle is copied before the navigation, because a media address clears it from the
  // child's record, as checked below. Without the copy there would be nothing left to ask whether
  // the timer ended.
  const auto clip_timer = *tracked("clip")->value.did_load_handle->value;
  ASSERT_TRUE(child("clip")->fire_navigation("https://cdn.example.com/clip.mp4"));
  ASSERT_TRUE(backend_->pump_until([&] { return clip_timer.is_finished(); })) << "waited for the clip's timer to end";
  EXPECT_EQ(events(3), (std::vector<Json>{event("Loading"), event("Success")}));
  EXPECT_FALSE(tracked("clip")->value.did_load_handle->value.has_value());
  EXPECT_EQ(history("clip").back(), "https://cdn.example.com/clip.mp4");

  // Just short of 10 s both timers still wait; at 10 s the child that never loaded fails.
  clock.wait_for_sleepers(2);
  clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
  // Still two, although "fast" has loaded: an ordinary load leaves its timer running to the end,
  // and only then does the timer find that there is nothing to report. Only the media address
  // ended its timer early.
  EXPECT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(events(1), std::vector<Json>{event("Loading")});
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(await_events(1, 2), (std::vector<Json>{event("Loading"), event("Error")}));
  // Waits for this timer to end before looking at channel 2. Checked sooner, the missing Error
  // would prove nothing, as the timer might still be about to send it. The handle is shared with
  // other threads, so each look at it takes its lock.
  const auto timer = tracked("fast")->value.did_load_handle;
  ASSERT_TRUE(backend_->pump_until([&] {
    std::lock_guard lock(timer->mutex);
    return timer->value && timer->value->is_finished();
  })) << "waited for the timer of the loaded child to end";
  EXPECT_EQ(events(2), (std::vector<Json>{event("Loading"), event("Success")}));
  EXPECT_EQ(events(3).size(), 2u);
  // Only the navigation lines: other parts of the running application may log errors meanwhile.
  std::vector<std::string> navigation_errors;
  for (const auto& event : capture.events())
    if (event.message.starts_with("webview navigation")) navigation_errors.push_back(event.message);
  EXPECT_EQ(navigation_errors,
            std::vector<std::string>{"webview navigation: status='timeout', url='https://slow.example.com/'"});

  // The time-out is a report and not an end: the child stays open, and a load that finishes later
  // still sends Success after the Error.
  child("slow")->fire_page_load(shell::PageLoadEvent::Kind::Finished);
  EXPECT_EQ(await_events(1, 3).back(), event("Success"));
}

TEST_F(Webviews, ShellFailuresCarryTheirTexts) {
  using Op = shell::HeadlessOp;
  // This child must exist before the rows run. Opening "tool" again takes the path that shows a
  // child and so reaches Show and SetSize, while the label "new" takes the one that creates a
  // child and reaches AddChild.
  ASSERT_EQ(open(request("tool", "https://example.com/")), "ok: null");
  const Json open_tool{{"onEvent", "__CHANNEL__:1"}, {"payload", request("tool", "https://example.com/")}};
  const Json open_new{{"onEvent", "__CHANNEL__:2"}, {"payload", request("new", "https://example.com/")}};
  const Json tool{{"label", "tool"}};
  const struct {
    Op op;
    const char* command;
    Json args;
    const char* prefix;
  } cases[] = {
      {Op::ScaleFactor, "open_webview", open_tool, "Error retrieving window scale factor: "},
      {Op::Show, "open_webview", open_tool, "Error showing webview by label: "},
      {Op::InnerSize, "open_webview", open_tool, "Error retrieving window size: "},
      {Op::SetSize, "open_webview", open_tool, "Error setting webview size: "},
      {Op::AddChild, "open_webview", open_new, "Error adding child to window: "},
      {Op::InnerSize,
       "update_display_mode",
       {{"label", "tool"}, {"displayMode", "SplitScreen"}},
       "Error retrieving window size: "},
      {Op::Evaluate, "hide_webview", tool, "Error executing script in webview by label: "},
      {Op::Hide, "hide_webview", tool, "Error closing webview by label: "},
      {Op::Hide, "hide_all_webviews", Json::object(), "Error closing webview by label: "},
      {Op::CloseWebview, "close_webview", tool, "Error closing webview by label: "},
      {Op::CloseWebview, "close_all_webviews", Json::object(), "Error closing webview by label: "},
      {Op::Navigate,
       "navigate_home",
       {{"label", "tool"}, {"url", "https://example.com/b"}},
       "Error navigating to url: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Makes one shell operation fail for this row only. The shell's own wording is read while the
    // failure is still set, and clearing it afterwards keeps the next row from stopping at the
    // wrong operation.
    backend_->fail(c.op, "boom");
    const std::string shell_text = backend_->failure(c.op)->message();
    EXPECT_EQ(call(c.command, c.args), "error: " + std::string(c.prefix) + shell_text);
    backend_->clear_failure(c.op);
  }
  // The failed closes left the child tracked; the failed creation tracks nothing.
  EXPECT_NE(tracked("tool"), nullptr);
  EXPECT_EQ(tracked("new"), nullptr);
  EXPECT_EQ(call("navigate_home", Json{{"label", "tool"}, {"url", "docs.example.com"}}),
            "error: Error parsing URL: relative URL without a base");
  EXPECT_EQ(call("refresh", Json{{"label", "nope"}}), "error: Error retrieving webview by label");
  // Called directly: a failing URL would make the calling page itself an outside one.
  backend_->fail(Op::Url, "boom");
  // Without a URL navigate_to reloads: it first asks the shell for the page being shown, and that
  // is the step that fails here.
  const auto reload = service::navigate_to(*app_, "tool", std::nullopt);
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().message(), "Error getting webview URL: " + backend_->failure(Op::Url)->message());
  backend_->clear_failure(Op::Url);
}

TEST_F(Webviews, ChildPagesReachOnlyWhatTheirScriptsNeed) {
  ASSERT_EQ(open(request("copy", "https://copy.example.com/", "FullScreen", "SinglePage", 0, true), 1), "ok: null");
  ASSERT_EQ(open(request("nocopy", "https://nocopy.example.com/", "FullScreen", "SinglePage", 0, false), 2),
            "ok: null");
  ASSERT_EQ(open(request("plain", "http://plain.example.com/", "FullScreen", "SinglePage", 0, true), 3), "ok: null");
  // Sends a command as the page with this label, whereas `call` sends it as the main page. The
  // same command can be refused to one and open to the other.
  auto from = [&](const char* label, const std::string& command, Json args = Json::object()) {
    return testing::text(backend_->wait(backend_->invoke(label, command, std::move(args))));
  };
  const std::string set_text = "plugin:lockdown-lite|set_clipboard_text";
  const std::string refused = "error: Command " + set_text + " not allowed by ACL";
  const Json text{{"text", "selected"}};
  // Only the permission is checked here: the answer must not be the refusal. What the clipboard
  // itself answers is left open.
  EXPECT_NE(from("copy", set_text, text), refused);
  EXPECT_EQ(from("nocopy", set_text, text), refused);
  EXPECT_EQ(from("plain", set_text, text), refused);  // not served over https
  EXPECT_EQ(from("copy", "plugin:lockdown-lite|clear_clipboard"),
            "error: Command plugin:lockdown-lite|clear_clipboard not allowed by ACL");

  const Json attempt{{"msg", service::kCopyAttemptMessage}};
  // A child page may send this one message, word for word and with no further field. Other text,
  // an added clientEvent or another log level is refused, so an outside page cannot write text of
  // its own into the log.
  EXPECT_EQ(from("nocopy", "send_info", attempt), "ok: null");
  EXPECT_EQ(from("nocopy", "send_info", Json{{"msg", "anything else"}}),
            "error: Command send_info not allowed from this page");
  EXPECT_EQ(from("nocopy", "send_info",
                 Json{{"msg", service::kCopyAttemptMessage}, {"clientEvent", "CLIENT_EVENT_CLIENT_INFO"}}),
            "error: Command send_info not allowed from this page");
  EXPECT_EQ(from("nocopy", "send_warn", attempt), "error: Command send_warn not allowed from this page");
  EXPECT_EQ(from("copy", "close_all_webviews"), "error: Command close_all_webviews not allowed from this page");
  EXPECT_EQ(call("send_info", Json{{"msg", "anything else"}}), "ok: null");
}

// An outside page can report copy attempts without end: a few are logged in full and the rest
// counted, while the application's own page logs every message it sends.
TEST_F(Webviews, AnOutsidePageCannotFloodTheLogWithCopyAttempts) {
  ASSERT_EQ(open(request("nocopy", "https://nocopy.example.com/", "FullScreen", "SinglePage", 0, false), 1),
            "ok: null");
  tracing::testing::ScopedCapture capture(tracing::LevelFilter::info);
  // Counts by the "message" field, where the text sent by a page is kept, and not by the event's
  // own message.
  auto lines = [&](std::string_view message) {
    return std::ranges::count_if(capture.events(),
                                 [&](const auto& event) { return event.field("message") == message; });
  };
  constexpr int kCalls = 1000;
  const Json attempt{{"msg", service::kCopyAttemptMessage}};
  for (int i = 0; i < kCalls; ++i)
    ASSERT_EQ(testing::text(backend_->wait(backend_->invoke("nocopy", "send_info", attempt))), "ok: null") << i;
  // Of 1000 reports ten are logged in full. The upper bound of 12 leaves room for count lines,
  // should the loop run past a minute.
  EXPECT_GE(lines(service::kCopyAttemptMessage), 10);
  EXPECT_LE(lines(service::kCopyAttemptMessage), 12) << "a count line a minute at most besides";
  // The same number of calls from the main page must all be logged, which shows that the limit
  // belongs to outside pages and not to the command.
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(call("send_info", Json{{"msg", "own page"}}), "ok: null") << i;
  EXPECT_EQ(lines("own page"), kCalls);
}

TEST_F(Webviews, MainPageBlocksTheReloadKeys) {
  // The main page gets only the reload-key script, not the restriction and copy scripts of the
  // children. Its auto_resize setting goes with the rule checked above, that it follows the
  // window's size while children keep theirs.
  EXPECT_EQ(child("main")->config().page_scripts, std::vector<std::string>{service::reload_keys_script()});
  EXPECT_TRUE(child("main")->config().auto_resize);
}

}  // namespace
}  // namespace vk::app
