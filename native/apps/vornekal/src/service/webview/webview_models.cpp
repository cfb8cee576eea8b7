#include "service/webview/webview_models.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>

#include "lockdown-shared/json_records.h"

namespace vk::app::service {
namespace {

namespace jr = lockdown_shared::json_records;
using jr::Field;
using jr::into;

constexpr std::array<std::string_view, 2> kDisplayModes{"FullScreen", "SplitScreen"};
constexpr std::array<std::string_view, 3> kNavigationRestrictions{"SinglePage", "Domain", "CloudDocument"};

// An enum read only from one of its names, exactly; the names are in the order of its values.
template <typename Enum, std::size_t N>
std::expected<Enum, json::Error> read_name(json::Reader& reader, const std::array<std::string_view, N>& names) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type(json::one_of(names)));
  const auto name = reader.read_string();
  if (!name) return std::unexpected(name.error());
  const auto found = std::find(names.begin(), names.end(), *name);
  if (found == names.end()) return std::unexpected(reader.error(json::unknown_variant(*name, names)));
  return static_cast<Enum>(found - names.begin());
}

std::expected<bool, json::Error> read_bool(json::Reader& reader) {
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Bool) return std::unexpected(reader.invalid_type("a boolean"));
  return reader.read_bool();
}

std::expected<std::uint32_t, json::Error> read_u32(json::Reader& reader) {
  const auto value = jr::read_integer(reader, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

jr::Result read_open_webview_request(json::Reader& reader, OpenWebviewRequest& request) {
  const std::array fields{
      Field{"label", into(request.label, jr::read_string)},
      Field{"url", into(request.url, jr::read_string)},
      Field{"displayMode", into(request.display_mode, read_display_mode)},
      Field{"navigationRestriction", into(request.navigation_restriction, read_navigation_restriction)},
      Field{"top", into(request.top, read_u32)},
      Field{"allowTextCopy", into(request.allow_text_copy, read_bool)},
      Field{"allowContentDownload", into(request.allow_content_download, read_bool)},
  };
  return jr::read_struct(reader, "struct OpenWebviewRequest", "struct OpenWebviewRequest with 7 elements", fields);
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of a parsed URL; none when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The length of the URL's scheme when it starts with one ("letter, then letters, digits, '+',
// '-' or '.', then ':'"); zero otherwise.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// The parser's texts for the failures a user can meet, as the URL standard's parsers word them.
std::string parse_error_text(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    default: return curl_url_strerror(code);
  }
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

constexpr std::array<std::string_view, 3> kLoadEventNames{"Loading", "Success", "Error"};

}  // namespace

std::string_view restriction_name(NavigationRestriction restriction) {
  return kNavigationRestrictions[static_cast<std::size_t>(restriction)];
}

shell::Json to_json(WebviewLoadEvent event) {
  return shell::Json{{"event", kLoadEventNames[static_cast<std::size_t>(event)]}};
}

std::expected<Url, std::string> Url::parse(std::string_view input) {
  // Leading and trailing spaces and control characters are no part of a URL.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  const std::size_t scheme = scheme_length(input);
  if (scheme == 0) return std::unexpected(std::string("relative URL without a base"));
  const std::string text(input);
  const std::string_view rest = input.substr(scheme + 1);
  if (!rest.starts_with("/")) {
    // A URL without authority and without hierarchy ("about:blank", "mailto:a@b"): no host, and
    // its path is all up to the query or fragment.
    Url url{ascii_lower(text.substr(0, scheme)) + text.substr(scheme), std::nullopt, false, {}};
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
  }
  const CurlUrl handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::unexpected(std::string("out of memory"));
  if (const CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                         CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      set != CURLUE_OK)
    return std::unexpected(parse_error_text(set));
  Url url;
  // Hosts compare in lower case, international names in their ASCII (punycode) form where curl
  // can convert them (it needs a UTF-8 locale), as they are otherwise.
  auto host = url_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host) host = url_part(handle.get(), CURLUPART_HOST, 0);
  if (host && !host->empty()) {
    *host = ascii_lower(std::move(*host));
    curl_url_set(handle.get(), CURLUPART_HOST, host->c_str(), 0);
    url.host_is_ip = host->starts_with("[") || is_ipv4(*host);
    url.host = std::move(host);
  }
  auto serialised = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT | CURLU_PUNYCODE);
  if (!serialised) serialised = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  url.text = serialised.value_or(text);
  url.path = url_part(handle.get(), CURLUPART_PATH, 0).value_or("/");
  return url;
}

std::expected<DisplayMode, json::Error> read_display_mode(json::Reader& reader) {
  return read_name<DisplayMode>(reader, kDisplayModes);
}

std::expected<NavigationRestriction, json::Error> read_navigation_restriction(json::Reader& reader) {
  return read_name<NavigationRestriction>(reader, kNavigationRestrictions);
}

std::expected<OpenWebviewRequest, json::Error> OpenWebviewRequest::from_json(std::string_view text) {
  return jr::read_text<OpenWebviewRequest>(text, read_open_webview_request);
}

}  // namespace vk::app::service
