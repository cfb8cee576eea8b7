#pragma once
// URLs read as the web reads them (the WHATWG URL parser, without a base URL): the web view's
// engine reads every address this way, so a rule that judges an address must read it the same.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vk::app {

// A URL as the URL standard serialises it, with the parts the navigation rules compare. Two URLs
// are equal when their serialisations are.
struct Url {
  std::string text;                 // the serialisation
  std::string scheme;               // lower case, without the ':'
  std::optional<std::string> host;  // none for a URL without host or with an empty one
  bool host_is_ip = false;          // an IPv4 or IPv6 address rather than a domain name
  std::string path;                 // without query and fragment

  // The error is one of a few fixed texts ("relative URL without a base", "empty host",
  // "invalid domain character", "invalid port number", "invalid IPv4 address",
  // "invalid IPv6 address").
  static std::expected<Url, std::string> parse(std::string_view text);
  friend bool operator==(const Url& a, const Url& b) { return a.text == b.text; }
};

}  // namespace vk::app
