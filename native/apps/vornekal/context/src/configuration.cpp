/*
 * Builds the fixed settings and package data, and parses and orders version numbers. Parsing peels
 * a version from its end, build metadata first, and the helpers report a bad piece as a failed
 * result rather than an exception. Ordering walks dot-separated identifiers of two versions in
 * step. A development URL or built-in version that does not parse raises std::invalid_argument
 * instead.
 */
#include "context/configuration.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <memory>
#include <stdexcept>

namespace vk::context {
namespace {

// Accepts "0" but not "01". from_chars takes no sign for an unsigned value and reports numbers
// above 2^64-1 as an error; the end check refuses trailing characters, as in "1x".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view text) {
  // Any of these four cases would mean an empty identifier between, before or after dots.
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string_view::npos)
    return false;
  return text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-.") ==
         std::string_view::npos;
}

void check_url(std::string_view text) {
  // The smart pointer frees the URL handle on the throwing path too.
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("invalid development URL: " + std::string(text));
}

bool all_digits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

// One identifier against another; numbers of any length compare by value, and among equal
// values the one written with fewer leading zeros ranks first.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a_number) return a.compare(b) <=> 0;
  // For a text of zeros only, find_first_not_of returns npos; the minimum turns that into the
  // size, so "0" and "00" both leave an empty value.
  const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger, so "10" beats "9" although its first
  // digit is smaller. No conversion to an integer takes place, hence no overflow.
  if (auto by_length = a_value.size() <=> b_value.size(); by_length != 0) return by_length;
  if (auto by_digits = a_value.compare(b_value) <=> 0; by_digits != 0) return by_digits;
  // "1" ranks before "01" here. Without this step the two would order as equal while the defaulted
  // operator==, which compares the texts, calls them different.
  return a.size() <=> b.size();
}

// Dot-separated identifier lists, one by one; a list that is the beginning of the other ranks first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t a_dot = a.find('.');
    const std::size_t b_dot = b.find('.');
    // When no dot is left, npos makes substr take the whole remainder, so the last identifier
    // needs no separate case.
    if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    // Everything compared so far was equal and at least one list has ended. "alpha" against
    // "alpha.1" gives false <=> true, which is less; two lists ending together give equal.
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); order != 0)
    return order;
  if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!pre.empty())
    if (auto order = compare_identifiers(pre, other.pre); order != 0) return order;
  if (build.empty() != other.build.empty())
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!build.empty()) return compare_identifiers(build, other.build);
  return std::strong_ordering::equal;
}

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // Build metadata has to go first because it may contain hyphens: in "1.0.0+a-b" the dash search
  // below would otherwise take "b" for a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (!valid_identifiers(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the pre-release, so "1.0.0-a-b" gives
  // "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = text.substr(dash + 1);
    if (!valid_identifiers(version.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) text += "-" + pre;
  if (!build.empty()) text += "+" + build;
  return text;
}

AppConfiguration make_configuration() {
  AppConfiguration config;
  config.identity.product_name = build::product_name;
  config.identity.version = build::version;
  config.identity.identifier = build::identifier;
  config.build.dev_url = "http://localhost:3000/";
  check_url(config.build.dev_url);
  config.build.frontend_dist = build::frontend_dist;
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.macos_minimum_system_version = "10.13";

  nlohmann::ordered_json deep_link;
  // A braced list of plain strings becomes a JSON array; a list made up of pairs that begin with a
  // string would become an object.
  deep_link["desktop"]["schemes"] = {"vornekal", "qz"};
  // Stated explicitly because a default-constructed JSON value is null, not an empty array.
  deep_link["mobile"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json updater;
  updater["pubkey"] = build::updater_pubkey;
  updater["windows"]["installMode"] = "passive";
  config.plugins.emplace("deep-link", std::move(deep_link));
  config.plugins.emplace("updater", std::move(updater));
  return config;
}

PackageDescription make_package_description() {
  auto version = SemanticVersion::parse(build::version);
  if (!version) throw std::invalid_argument("invalid version: " + std::string(build::version));
  return {std::string(build::product_name), std::move(*version), "Vornekal developers", "Exam Desktop App", "vornekal"};
}

}  // namespace vk::context
