#include "service/webview/webview_models.h"

#include <algorithm>
#include <array>
#include <limits>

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

constexpr std::array<std::string_view, 3> kLoadEventNames{"Loading", "Success", "Error"};

}  // namespace

std::string_view restriction_name(NavigationRestriction restriction) {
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
  return jr::read_text<OpenWebviewRequest>(text, read_open_webview_request);
}

}  // namespace vk::app::service
