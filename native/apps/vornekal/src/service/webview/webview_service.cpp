#include "service/webview/webview_service.h"

#include "config.h"
#include "shell/app.h"
#include "state.h"

namespace vk::app::service {

std::expected<void, shell::Error> WebviewService::init(shell::App& app) {
  auto window = app.create_window({.label = std::string(config::MAIN_LABEL),
                                   .title = config::APP_NAME(),
                                   .inner_size = {1200, 800},
                                   .min_inner_size = shell::Size{690, 640}});
  if (!window) return std::unexpected(window.error());
  const auto size = (*window)->inner_size();
  if (!size) return std::unexpected(size.error());
  shell::WebviewConfig page{.label = std::string(config::MAIN_LABEL),
                            .url = shell::WebviewUrl::app("/" + std::string(config::INDEX)),
                            .auto_resize = true};
  if (auto added = (*window)->add_child(std::move(page), {0, 0}, *size); !added) return std::unexpected(added.error());

  const auto state = app.state<AppState>();
  std::lock_guard lock(state->webview_mutex);
  state->webview_service.emplace();
  return {};
}

}  // namespace vk::app::service
