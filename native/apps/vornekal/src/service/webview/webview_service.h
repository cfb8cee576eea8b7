#pragma once
// The web-view service: the main window with the embedded frontend, and (with the web-view
// subsystem) the labelled child web views inside it.

#include <expected>

#include "shell/error.h"

namespace vk::shell {
class App;
}

namespace vk::app::service {

class WebviewService {
 public:
  // Builds window MAIN_LABEL titled APP_NAME showing the embedded page INDEX, inner size 1200x800,
  // at least 690x640, and stores a new service in AppState's `webview_service` slot.
  static std::expected<void, shell::Error> init(shell::App& app);
};

}  // namespace vk::app::service
