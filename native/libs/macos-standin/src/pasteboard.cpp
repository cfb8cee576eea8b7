/*
 * Holds a clipboard in memory, as text or an image marker, and a process-wide slot that decides
 * which pasteboard callers are given. Opening looks at the slot's error first, then at an
 * installed pasteboard, and otherwise hands out the in-memory one. Injected errors stay in force
 * until they are replaced or reset. The slot and the in-memory clipboard have separate mutexes.
 */
#include "macos-standin/pasteboard.h"

namespace vk::macos_standin {

std::expected<std::string, std::string> InMemoryPasteboard::get_text() {
  std::lock_guard lock(mutex_);
  if (read_error_) return std::unexpected(*read_error_);
  // An image and an empty clipboard give the same error, since both leave text_ unset. An empty
  // string still counts as text and is returned.
  if (!text_) return std::unexpected(std::string("The clipboard contents were not available in the requested format"));
  return *text_;
}

std::expected<void, std::string> InMemoryPasteboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(*write_error_);
  text_ = std::string(text);
  image_ = false;
  return {};
}

std::expected<void, std::string> InMemoryPasteboard::clear() {
  std::lock_guard lock(mutex_);
  if (clear_error_) return std::unexpected(*clear_error_);
  text_.reset();
  image_ = false;
  return {};
}

// Ignores write_error_, so contents can be planted while set_text is failing.
void InMemoryPasteboard::put_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  image_ = false;
}

void InMemoryPasteboard::put_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = true;
}

std::optional<std::string> InMemoryPasteboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Applies to get_text but not to text(), which still shows the stored value. Passing nullopt lets
// reads succeed again.
void InMemoryPasteboard::fail_reads(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
}
void InMemoryPasteboard::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}
void InMemoryPasteboard::fail_clears(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  clear_error_ = std::move(error);
}

void InMemoryPasteboard::reset() {
  std::lock_guard lock(mutex_);
  text_.reset();
  image_ = false;
  read_error_.reset();
  write_error_.reset();
  clear_error_.reset();
}

namespace {

struct General {
  std::mutex mutex;
  std::shared_ptr<Pasteboard> pasteboard;
  std::optional<std::string> open_error;
};

General& general() {
  static General instance;
  return instance;
}

}  // namespace

InMemoryPasteboard& in_memory_pasteboard() {
  // Shared with the process-wide slot, never destroyed before it.
  static auto instance = std::make_shared<InMemoryPasteboard>();
  return *instance;
}

std::expected<std::shared_ptr<Pasteboard>, std::string> open_general_pasteboard() {
  auto& slot = general();
  std::lock_guard lock(slot.mutex);
  if (slot.open_error) return std::unexpected(*slot.open_error);
  if (slot.pasteboard) return slot.pasteboard;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
  // dropping it never deletes the in-memory pasteboard, which its own static keeps alive.
  return std::shared_ptr<Pasteboard>(std::shared_ptr<Pasteboard>(), &in_memory_pasteboard());
}

// Passing nullptr brings back the in-memory fallback.
void use_pasteboard(std::shared_ptr<Pasteboard> pasteboard) {
  auto& slot = general();
  std::lock_guard lock(slot.mutex);
  slot.pasteboard = std::move(pasteboard);
}

void fail_open(std::optional<std::string> error) {
  auto& slot = general();
  std::lock_guard lock(slot.mutex);
  slot.open_error = std::move(error);
}

}  // namespace vk::macos_standin
