/*
 * Makes URLs fit for logging by replacing the parts that may carry secrets, while scheme, host,
 * path and parameter names stay readable. The text first loses its user name and password, which
 * needs the scheme to find the host; then it is split at the fragment and the query, and the
 * values in both are replaced. The work is done on plain text without a URL parser, so malformed
 * input passes through the same steps and gives no error.
 */
#include "shell/url_text.h"

#include <algorithm>

#include "tracing/rate_limit.h"

namespace vk::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += lower(c);
  }
  return std::nullopt;
}

namespace {

// The URL text without the user name and password before its host: "<redacted>" in their place.
std::string redact_user_info(std::string_view url) {
  const auto scheme = url_scheme(url);
  // Skips the colon and expects two slashes, so "mailto:a@b" is left as it is.
  if (!scheme || url.substr(scheme->size() + 1, 2) != "//") return std::string(url);
  const auto authority = scheme->size() + 3;
  const auto authority_end = std::min(url.find_first_of("/?#\\", authority), url.size());
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + "<redacted>" + std::string(url.substr(authority + at));
}

// The '&'-separated pairs of a query or a fragment with their values replaced: "name=<redacted>",
// and a pair without '=' all value. Empty values stay empty.
void append_redacted_pairs(std::string& out, std::string_view pairs) {
  // "a=1&b=&c" keeps "a=" and "b=", and the values 1 and c are replaced. The last round sets
  // `from` past the size, which ends the loop.
  for (std::size_t from = 0; from <= pairs.size();) {
    const auto amp = std::min(pairs.find('&', from), pairs.size());
    const auto pair = pairs.substr(from, amp - from);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos) {
      out.append(pair.substr(0, equals + 1));
      if (equals + 1 < pair.size()) out += "<redacted>";
    } else if (!pair.empty()) {
      out += "<redacted>";
    }
    if (amp < pairs.size()) out += '&';
    from = amp + 1;
  }
}

}  // namespace

std::string redact_query(std::string_view text) {
  const std::string without_user = redact_user_info(text);
  const std::string_view url = without_user;
  const auto hash = std::min(url.find('#'), url.size());
  // Searched only before the '#', because a '?' behind it belongs to the fragment.
  const auto question = url.substr(0, hash).find('?');
  std::string out(url.substr(0, std::min(question, hash)));
  if (question != std::string_view::npos) {
    out += '?';
    append_redacted_pairs(out, url.substr(question + 1, hash - question - 1));
  }
  if (hash < url.size()) {
    out += '#';
    append_redacted_pairs(out, url.substr(hash + 1));
  }
  return out;
}

std::string loggable_url(std::string_view url) { return tracing::clipped(redact_query(url)); }

}  // namespace vk::shell
