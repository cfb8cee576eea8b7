#pragma once

// The real clipboard of an X display as the general pasteboard. It keeps an X connection of its
// own (Xlib, with XFixes for notices that another program took the clipboard) served by a thread
// of its own, so that its blocking calls work from any thread and it answers other programs
// whether or not a GTK main loop runs; it never calls GTK.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "macos-standin/pasteboard.h"

namespace vk::macos_standin {

class XClipboard final : public Pasteboard {
 public:
  // Connects to `display` (DISPLAY when empty). `time_limit` bounds every call, an answer of
  // another program included.
  static std::expected<std::shared_ptr<XClipboard>, std::string> connect(
      const std::string& display = {}, std::chrono::milliseconds time_limit = std::chrono::seconds(5));
  ~XClipboard() override;

  std::expected<std::string, std::string> get_text() override;
  std::expected<void, std::string> set_text(std::string_view text) override;
  // Takes the clipboard with nothing on it, so other programs find no text.
  std::expected<void, std::string> clear() override;

  class Connection;

 private:
  explicit XClipboard(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace vk::macos_standin
