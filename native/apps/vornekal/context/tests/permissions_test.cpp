/*
 * Tests which commands the runtime authority lets a page call, and the permission manifests with
 * their default sets. One authority is built and shared; its complete resolved content is compared
 * with a golden file, while the parameterised cases ask check() about single combinations of
 * command, window, web view and origin. The remaining tests cover the naming rules that turn
 * manifest keys and commands into identifiers, and the URL patterns that remote origins are
 * matched against.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "context/permissions.h"

namespace vk::context {
namespace {

// Built on first use and then reused by the tests of this program, which is fine as they only read
// it.
const RuntimeAuthority& authority() {
  static const RuntimeAuthority built = RuntimeAuthority::build();
  return built;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  // An empty result marks the first item, so no comma leads the list: "a" and "b" give "a,b".
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// One line per resolved entry: key, window patterns, web-view patterns, origin.
std::string render(const RuntimeAuthority& a) {
  std::ostringstream out;
  // Lines come out in the iteration order of allowed(), so that order has to stay stable for the
  // golden file to match.
  for (const auto& [key, entries] : a.allowed())
    for (const ResolvedEntry& e : entries)
      out << key << " windows=[" << join(e.windows) << "] webviews=[" << join(e.webviews)
          << "] origin=" << (e.remote ? "remote:" + e.remote->source() : "local") << "\n";
  return out.str();
}

// The comparison is byte for byte, so a changed grant, line order or final newline fails it. The
// golden file has to be updated together with an intended change of the permissions.
TEST(ResolvedPermissions, MatchTheGoldenFile) {
  std::ifstream golden(VK_RESOLVED_PERMISSIONS_GOLDEN);
  // Stops here when the file cannot be opened, which would otherwise look like a mismatch with
  // empty text.
  ASSERT_TRUE(golden);
  const std::string expected{std::istreambuf_iterator<char>(golden), std::istreambuf_iterator<char>()};
  EXPECT_EQ(render(authority()), expected);
  std::size_t entries = 0;
  for (const auto& [key, list] : authority().allowed()) entries += list.size();
  EXPECT_EQ(authority().allowed().size(), 142u);
  // There are eight more entries than keys because one command can be granted by several entries;
  // set_clipboard_text, for instance, has two that pass for the local main window.
  EXPECT_EQ(entries, 150u);
}

// The number of entries that pass is compared, not just yes or no, so a lost or doubled grant
// shows even where the command stays allowed.
struct CheckCase {
  const char* command;
  const char* window;
  const char* webview;
  const char* remote_url;  // nullptr: a page of the application's own frontend
  std::size_t passing;     // 0: refused
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, AllowsOnlyGrantedPlaces) {
  const CheckCase& c = GetParam();
  // Local and remote pages are different origins, so a grant for one does not carry over:
  // has_battery gets no entry on a remote page.
  const Origin origin = c.remote_url ? Origin::remote_page(c.remote_url) : Origin::local_page();
  EXPECT_EQ(authority().check(c.command, c.window, c.webview, origin).size(), c.passing);
}

// Several cases differ in one respect only. set_clipboard_text passes from https but not from
// http; set_title passes in window "main" under any web-view label tried here but not in "other".
// Command names match exactly, so "plugin:Window|set_title" and a trailing space are refused.
INSTANTIATE_TEST_SUITE_P(
    RuntimeAuthority, Check,
    ::testing::Values(CheckCase{"plugin:keyboard-layout|get_keyboard_layouts", "main", "main", nullptr, 0},
                      CheckCase{"plugin:keyboard-layout|set_keyboard_layout", "main", "main", nullptr, 0},
                      CheckCase{"plugin:lockdown-lite|set_clipboard_text", "main", "tool",
                                "https://example.org/a?b=1#c", 1},
                      CheckCase{"plugin:lockdown-lite|clear_clipboard", "other", "x", "https://docs.example.com/", 0},
                      CheckCase{"plugin:lockdown-lite|run_all", "main", "tool", "https://example.org/", 0},
                      CheckCase{"plugin:battery|has_battery", "main", "main", "https://example.org/", 0},
                      CheckCase{"plugin:lockdown-lite|set_clipboard_text", "main", "tool", "http://example.org/", 0},
                      CheckCase{"plugin:lockdown-lite|clear_clipboard", "main", "main", "http://example.org/", 0},
                      CheckCase{"plugin:window|set_title", "other", "other", nullptr, 0},
                      CheckCase{"plugin:lockdown-lite|clear_clipboard", "other", "other", nullptr, 0},
                      CheckCase{"plugin:lockdown-lite|set_clipboard_text", "main", "main", nullptr, 2},
                      CheckCase{"plugin:window|set_title", "main", "any-label", nullptr, 1},
                      CheckCase{"plugin:app|version", "main", "main", nullptr, 1},
                      CheckCase{"plugin:lockdown-lite|query_windows_service_status", "main", "main", nullptr, 0},
                      CheckCase{"plugin:Window|set_title", "main", "main", nullptr, 0},
                      CheckCase{"plugin:window|set_title ", "main", "main", nullptr, 0},
                      CheckCase{"plugin:window|destroy", "main", "main", nullptr, 0},
                      CheckCase{"plugin:os|platform", "main", "main", nullptr, 0},
                      CheckCase{"plugin:updater|check", "main", "main", nullptr, 0},
                      CheckCase{"plugin:store|set", "main", "main", nullptr, 2},
                      CheckCase{"check_update", "main", "main", nullptr, 0}));

// In line with the "check_update" case above, which finds no entry: the application's own commands
// are not described in this authority.
TEST(RuntimeAuthority, HasNoManifestOfTheApplicationsOwnCommands) {
  EXPECT_FALSE(authority().has_app_manifest());
  EXPECT_EQ(not_allowed_by_acl("plugin:os|platform"), "Command plugin:os|platform not allowed by ACL");
}

const Manifest& manifest(std::string_view key) {
  const auto all = manifest_table();
  const auto found = std::ranges::find(all, key, &Manifest::key);
  EXPECT_NE(found, all.end()) << key;
  return *found;
}

// The identifier is that of a permission, such as "allow-hostname", not the name of a command.
bool in_default_set(std::string_view key, std::string_view identifier) {
  const Manifest& m = manifest(key);
  return std::ranges::find(m.default_set, identifier) != m.default_set.end();
}

TEST(Manifests, HoldEighteenManifestsOfTwoHundredAndOneCommands) {
  const auto all = manifest_table();
  EXPECT_EQ(all.size(), 18u);
  // The empty braces select the default "less than", applied to the key of each manifest.
  EXPECT_TRUE(std::ranges::is_sorted(all, {}, &Manifest::key));
  std::size_t commands = 0;
  for (const Manifest& m : all) commands += m.commands.size();
  EXPECT_EQ(commands, 201u);
}

TEST(Manifests, DefaultSets) {
  // "core" only groups: it has a default set of nine members but no commands of its own. A
  // manifest without a default set is told apart by has_default_set, not by an empty list.
  EXPECT_TRUE(manifest("core").has_default_set);
  EXPECT_TRUE(manifest("core").commands.empty());
  EXPECT_EQ(manifest("core").default_set.size(), 9u);
  for (const char* own : {"battery", "io", "keyboard-layout", "lockdown-lite"})
    EXPECT_FALSE(manifest(own).has_default_set) << own;
  EXPECT_FALSE(in_default_set("os", "allow-hostname"));
  EXPECT_EQ(manifest("os").default_set.size(), 7u);
  EXPECT_EQ(manifest("core:webview").default_set.size(), 4u);
  EXPECT_TRUE(in_default_set("core:webview", "allow-internal-toggle-devtools"));
  EXPECT_EQ(manifest("core:app").default_set.size(), 4u);
  EXPECT_EQ(manifest("core:window").default_set.size(), 26u);
  // No member may contain "deny-" anywhere, so default sets only ever grant.
  for (const Manifest& m : manifest_table())
    for (const std::string_view member : m.default_set) EXPECT_EQ(member.find("deny-"), std::string_view::npos);
}

// Underscores of a command become hyphens in its permission identifier. The calling prefix drops
// "core:", so "core:window" with "set_title" gives "plugin:window|set_title", the form that
// check() is asked for above.
TEST(Manifests, PermissionIdentifiersAndCallingNames) {
  EXPECT_EQ(permission_identifier("allow", "set_visible_on_all_workspaces"), "allow-set-visible-on-all-workspaces");
  EXPECT_EQ(permission_identifier("deny", "start_battery_monitoring"), "deny-start-battery-monitoring");
  EXPECT_EQ(calling_prefix("core:window"), "plugin:window|");
  EXPECT_EQ(calling_prefix("lockdown-lite"), "plugin:lockdown-lite|");
}

TEST(UrlPattern, WildcardHostOverHttps) {
  const auto pattern = UrlPattern::parse("https://*");
  ASSERT_TRUE(pattern);
  for (const char* url : {"https://example.org", "https://a.b.example.org/x/y?q=1#f", "https://host/"})
    EXPECT_TRUE(pattern->matches(url)) << url;
  for (const char* url : {"http://example.org/", "file:///etc/passwd", "vk://localhost/index.html", "not a url"})
    EXPECT_FALSE(pattern->matches(url)) << url;
  EXPECT_FALSE(UrlPattern::parse("*"));
  EXPECT_FALSE(UrlPattern::parse("https://"));
}

}  // namespace
}  // namespace vk::context
