#pragma once
// Everything the shell is given at start-up, built once before it runs.

#include <cstdint>
#include <optional>
#include <span>

#include "context/asset_table.h"
#include "context/configuration.h"
#include "context/permissions.h"

namespace vk::context {

// An RGBA image (rows from the top, four bytes a pixel) that refers to fixed pixel data.
struct Icon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  AppConfiguration configuration;
  PackageDescription package;
  std::optional<Icon> app_icon;
  Icon default_window_icon;
  const AssetTable* assets;
  RuntimeAuthority authority;
};

// The embedded frontend and the decoded default window icon of this build (generated).
const AssetTable& embedded_assets() noexcept;
Icon default_window_icon() noexcept;

// Builds the context from the data fixed at build time. Throws when a fixed text does not parse
// (it cannot with the built-in values); start-up treats that as fatal.
AppContext build_app_context();

}  // namespace vk::context
