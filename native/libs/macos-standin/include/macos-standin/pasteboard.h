#pragma once

// The general pasteboard: plain text in, plain text out, and clearing. Every operation is a
// blocking call that may come from any thread and fails with a text. By default the process uses
// an in-memory pasteboard; the application (or a GUI test) switches to the real X clipboard with
// use_pasteboard(XClipboard::connect()).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vk::macos_standin {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The plain text on the pasteboard; an error also when it holds none (nothing, or an image).
  virtual std::expected<std::string, std::string> get_text() = 0;
  // Replaces the whole contents with `text`.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> clear() = 0;
};

// The in-memory pasteboard, with its test driver.
class InMemoryPasteboard final : public Pasteboard {
 public:
  std::expected<std::string, std::string> get_text() override;
  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<void, std::string> clear() override;

  // Driver: what another program copies.
  void put_text(std::string text);
  void put_image();
  // Driver: the text now on it, nothing when it holds no text.
  std::optional<std::string> text() const;
  // Driver: from now on these operations fail with the text (nothing: they work again).
  void fail_reads(std::optional<std::string> error);
  void fail_writes(std::optional<std::string> error);
  void fail_clears(std::optional<std::string> error);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  bool image_ = false;
  std::optional<std::string> read_error_, write_error_, clear_error_;
};

// The process-wide pasteboard. Opening it fails with the text set by fail_open (a test's way to
// make the system clipboard unavailable).
std::expected<std::shared_ptr<Pasteboard>, std::string> open_general_pasteboard();
void use_pasteboard(std::shared_ptr<Pasteboard> pasteboard);
void fail_open(std::optional<std::string> error);
// The in-memory one, which is the process-wide one until use_pasteboard replaces it.
InMemoryPasteboard& in_memory_pasteboard();

}  // namespace vk::macos_standin
