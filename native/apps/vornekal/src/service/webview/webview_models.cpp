/*
 * Turns the frontend's JSON into an OpenWebviewRequest and the web view enums into their names and
 * back. from_json reads the text through the field table in json_record, which hands the two enum
 * members to readers that accept exact names only. The name arrays are indexed by enumerator value
 * in both directions, so their order and length must follow the enum declarations.
 */
#include "service/webview/webview_models.h"

#include <algorithm>
#include <array>
#include <limits>

#include "json/fields.h"

namespace vk::app::service {
namespace {

constexpr std::array<std::string_view, 2> kDisplayModes{"FullScreen", "SplitScreen"};
constexpr std::array<std::string_view, 3> kNavigationRestrictions{"SinglePage", "Domain", "CloudDocument"};

// An enum read only from one of its names, exactly; the names are in the order of its values.
template <typename Enum, std::size_t N>
std::expected<Enum, json::Error> read_name(json::Reader& reader, const std::array<std::string_view, N>& names) {
  // Looks at the kind before reading, so a number or null is reported as a wrong type along with
  // the accepted names.
  const auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type(json::one_of(names)));
  const auto name = reader.read_string();
  if (!name) return std::unexpected(name.error());
  const auto found = std::find(names.begin(), names.end(), *name);
  if (found == names.end()) return std::unexpected(reader.error(json::unknown_variant(*name, names)));
  // The position is the enumerator's value: "Domain" is found at index 1 and becomes
  // NavigationRestriction::Domain, while "domain" has already failed as an unknown variant.
  return static_cast<Enum>(found - names.begin());
}

// Reads an enum member with one of the readers above.
template <auto Read>
struct ByName {
  template <class Enum>
  json::Result read(json::Reader& reader, Enum& out) const {
    auto value = Read(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    // Assigned on success only; a failed read leaves `out` as it was.
    out = *value;
    return {};
  }
};

}  // namespace

// The pointer parameter is a tag that selects the overload by type and is never read. The table
// maps the frontend's camelCase keys to the members.
constexpr auto json_record(const OpenWebviewRequest*) {
  using R = OpenWebviewRequest;
  return json::record(
      "struct OpenWebviewRequest", json::field("label", &R::label), json::field("url", &R::url),
      json::field("displayMode", &R::display_mode, ByName<read_display_mode>{}),
      json::field("navigationRestriction", &R::navigation_restriction, ByName<read_navigation_restriction>{}),
      json::field("top", &R::top), json::field("allowTextCopy", &R::allow_text_copy),
      json::field("allowContentDownload", &R::allow_content_download));
}

namespace {

constexpr std::array<std::string_view, 3> kLoadEventNames{"Loading", "Success", "Error"};

}  // namespace

std::string_view restriction_name(NavigationRestriction restriction) {
  // No range check: a new enumerator needs its name in the array, or this reads past the end.
  return kNavigationRestrictions[static_cast<std::size_t>(restriction)];
}

shell::Json to_json(WebviewLoadEvent event) {
  return shell::Json{{"event", kLoadEventNames[static_cast<std::size_t>(event)]}};
}

std::expected<DisplayMode, json::Error> read_display_mode(json::Reader& reader) {
  return read_name<DisplayMode>(reader, kDisplayModes);
}

std::expected<NavigationRestriction, json::Error> read_navigation_restriction(json::Reader& reader) {
  return read_name<NavigationRestriction>(reader, kNavigationRestrictions);
}

std::expected<OpenWebviewRequest, json::Error> OpenWebviewRequest::from_json(std::string_view text) {
  return json::read_text<OpenWebviewRequest>(text);
}

}  // namespace vk::app::service
