#pragma once
// The records of the web-view commands: how wide a child web view is, where it may navigate, and
// the argument of `open_webview`, each read from the frontend's JSON.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "json/reader.h"

namespace vk::app::service {

// Read from its name: "FullScreen" (the window's inner width) or "SplitScreen" (its left half).
enum class DisplayMode { FullScreen, SplitScreen };

// Read from its name: "SinglePage", "Domain" or "CloudDocument".
enum class NavigationRestriction { SinglePage, Domain, CloudDocument };

std::expected<DisplayMode, json::Error> read_display_mode(json::Reader& reader);
std::expected<NavigationRestriction, json::Error> read_navigation_restriction(json::Reader& reader);

// The argument `payload` of `open_webview`. Every member is required; other keys are skipped.
struct OpenWebviewRequest {
  std::string label;
  std::string url;
  DisplayMode display_mode = DisplayMode::FullScreen;
  NavigationRestriction navigation_restriction = NavigationRestriction::SinglePage;
  std::uint32_t top = 0;
  bool allow_text_copy = false;
  bool allow_content_download = false;

  static std::expected<OpenWebviewRequest, json::Error> from_json(std::string_view text);
  friend bool operator==(const OpenWebviewRequest&, const OpenWebviewRequest&) = default;
};

}  // namespace vk::app::service
