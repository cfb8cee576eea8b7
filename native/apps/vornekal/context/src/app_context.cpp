/*
 * Assembles the start-up context from the fixed build data; it stores only a pointer to the asset
 * table, while configuration, package and authority are moved in.
 */
#include "context/app_context.h"

namespace vk::context {

AppContext build_app_context() {
  AppConfiguration configuration = make_configuration();
  const AssetTable& assets = embedded_assets();
  PackageDescription package = make_package_description();
  RuntimeAuthority authority = RuntimeAuthority::build();
  return AppContext{std::move(configuration), std::move(package), std::nullopt, default_window_icon(), &assets,
                    std::move(authority)};
}

}  // namespace vk::context
