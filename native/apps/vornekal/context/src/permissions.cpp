/*
 * Decides whether a command may be called from a given window, web view and origin. The authority
 * is built once by turning the generated grants into entries with parsed URL patterns. A check
 * then finds the command by its full key and collects the entries whose origin and label patterns
 * fit. Whatever is unknown, unparsable or unmatched yields no entry, and so a refusal.
 */
#include "context/permissions.h"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vk::context {
namespace {

bool glob_matches(const std::string& pattern, std::string_view text) {
  // With no flags set, "*" also crosses "/", so one star covers a whole path. An fnmatch error is
  // nonzero too and counts as no match. The copy supplies the terminating null that a string_view
  // lacks.
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// An empty pattern list matches nothing.
bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_matches(p, text); });
}

// Splits off the part of `rest` from the first of `delimiters` on; returns what came before.
std::string_view take_until(std::string_view& rest, std::string_view delimiters) {
  // The delimiter stays at the front of the rest, so the caller can see which part follows; if
  // none is found, the whole text is taken.
  const std::size_t at = std::min(rest.find_first_of(delimiters), rest.size());
  const std::string_view head = rest.substr(0, at);
  rest.remove_prefix(at);
  return head;
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  // A part the URL does not have comes back as an empty string. A returned string is allocated by
  // libcurl and must be released with curl_free.
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

}  // namespace

std::optional<UrlPattern> UrlPattern::parse(std::string_view source) {
  UrlPattern pattern;
  pattern.source_ = source;
  const std::size_t scheme_end = source.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  pattern.scheme_ = source.substr(0, scheme_end);
  std::string_view rest = source.substr(scheme_end + 3);
  std::string_view authority = take_until(rest, "/?#");
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    pattern.port_ = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  pattern.host_ = authority;
  const std::string_view path = take_until(rest, "?#");
  // The star replaces "/" because a literal "/" would match the root page only.
  pattern.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
  std::string_view query;
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    query = take_until(rest, "#");
  }
  pattern.query_ = query.empty() ? "*" : std::string(query);
  if (rest.starts_with('#')) rest.remove_prefix(1);
  pattern.fragment_ = rest.empty() ? "*" : std::string(rest);
  return pattern;
}

bool UrlPattern::matches(std::string_view text) const {
  const CurlUrl url(curl_url(), &curl_url_cleanup);
  if (!url) return false;
  const std::string owned(text);
  // Custom schemes have to be accepted here, since libcurl otherwise fails on schemes it does not
  // support.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_DEFAULT_PORT) !=
      CURLUE_OK)
    return false;
  return glob_matches(scheme_, url_part(url.get(), CURLUPART_SCHEME)) &&
         glob_matches(host_, url_part(url.get(), CURLUPART_HOST)) &&
         port_ == url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT) &&
         glob_matches(path_, url_part(url.get(), CURLUPART_PATH)) &&
         glob_matches(query_, url_part(url.get(), CURLUPART_QUERY)) &&
         glob_matches(fragment_, url_part(url.get(), CURLUPART_FRAGMENT));
}

bool ResolvedEntry::matches(std::string_view window, std::string_view webview, const Origin& origin) const {
  // A remote entry never admits a local page, nor a local entry a remote one.
  const bool origin_matches = remote ? (!origin.local && remote->matches(origin.url)) : origin.local;
  // One matching label is enough, either the web view's or the window's; an entry with both lists
  // empty admits nothing.
  return origin_matches && (any_glob_matches(webviews, webview) || any_glob_matches(windows, window));
}

RuntimeAuthority::RuntimeAuthority(std::span<const Manifest> manifests,
                                   std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed)
    : manifests_(manifests), allowed_(std::move(allowed)) {}

RuntimeAuthority RuntimeAuthority::build() {
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed;
  for (const AllowedCommandData& command : allowed_command_data()) {
    std::vector<ResolvedEntry> entries;
    entries.reserve(command.entries.size());
    for (const ResolvedEntryData& data : command.entries) {
      ResolvedEntry entry{
          {data.windows.begin(), data.windows.end()}, {data.webviews.begin(), data.webviews.end()}, {}, {}};
      if (!data.remote_pattern.empty()) {
        entry.remote = UrlPattern::parse(data.remote_pattern);
        // Stopping here is essential: an entry left without a pattern counts as a grant to the
        // local origin.
        if (!entry.remote) throw std::invalid_argument("invalid URL pattern: " + std::string(data.remote_pattern));
      }
      entries.push_back(std::move(entry));
    }
    // If a key occurred twice, emplace would keep the first entries and drop the later ones.
    allowed.emplace(std::string(command.key), std::move(entries));
  }
  // The authority keeps only a span of the manifests, so that table must outlive it.
  return RuntimeAuthority(manifest_table(), std::move(allowed));
}

std::vector<const ResolvedEntry*> RuntimeAuthority::check(std::string_view command, std::string_view window,
                                                          std::string_view webview, const Origin& origin) const {
  std::vector<const ResolvedEntry*> passing;
  // The map's transparent comparator lets a string_view be looked up without building a string.
  const auto found = allowed_.find(command);
  if (found == allowed_.end()) return passing;
  // The collected pointers refer to entries owned by the authority and must not be used after it
  // is gone.
  for (const ResolvedEntry& entry : found->second)
    if (entry.matches(window, webview, origin)) passing.push_back(&entry);
  return passing;
}

bool RuntimeAuthority::has_app_manifest() const noexcept {
  return std::ranges::any_of(manifests_, [](const Manifest& m) { return m.key == kAppManifestKey; });
}

std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace vk::context
