/*
 * Keeps the system clipboard to one approved text by running registered callbacks on the text that
 * execute_callbacks finds there. ClipboardBlocker::run clears the clipboard and registers a
 * logging callback and a restoring one; stop removes both and clears again. The callbacks and the
 * approved text live in two process-wide slots, each behind its own mutex. set_approved_text fills
 * the second slot and writes the same text to the clipboard, and the restoring callback compares
 * against that slot, so a text found before anything is approved gets cleared.
 */
#include "lockdown-shared/clipboard.h"

#include <mutex>
#include <unordered_map>

#include "macos-standin/pasteboard.h"
#include "tracing/rate_limit.h"
#include "tracing/tracing.h"

namespace vk::lockdown_shared {
namespace {

constexpr std::string_view kTarget = "lockdown_shared::clipboard";

struct Registry {
  std::mutex mutex;
  std::unordered_map<CallbackId, ClipboardCallback, CallbackIdHash> callbacks;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// An unset text means that nothing has been approved, which differs from an approved empty string:
// the first makes the callback clear the clipboard, the second makes it write the empty string
// over other text.
struct Approved {
  std::mutex mutex;
  std::optional<std::string> text;
};

Approved& approved() {
  static Approved instance;
  return instance;
}

// What a lock that is taken reports to a caller that would not wait.
constexpr std::string_view kWouldBlock = "try_lock failed because the operation would block";

// Clears the open clipboard for a callback; a failure is only logged.
void clear_for_callback(Clipboard& clipboard) {
  if (auto cleared = clipboard.clear(); !cleared) VK_ERROR(kTarget, "Failed to clear clipboard: " + cleared.error());
}

}  // namespace

std::expected<Clipboard, std::string> Clipboard::open() {
  auto pasteboard = macos_standin::open_general_pasteboard();
  if (!pasteboard) return std::unexpected(std::move(pasteboard.error()));
  return Clipboard(std::move(*pasteboard));
}

std::expected<std::string, std::string> Clipboard::get_text() { return pasteboard_->get_text(); }
std::expected<void, std::string> Clipboard::set_text(std::string_view text) { return pasteboard_->set_text(text); }
std::expected<void, std::string> Clipboard::clear() { return pasteboard_->clear(); }

std::string redacted(std::string_view text) { return tracing::redacted(text); }

namespace clipboard_callbacks {

std::expected<CallbackId, std::string> add_callback(ClipboardCallback callback) {
  auto& callbacks = registry();
  std::lock_guard lock(callbacks.mutex);
  const auto id = CallbackId::random_v4();
  const auto [entry, inserted] = callbacks.callbacks.insert_or_assign(id, std::move(callback));
  if (!inserted) return std::unexpected(std::string("Callback already exists"));
  return id;
}

std::expected<void, std::string> remove_callback(const CallbackId& id) {
  auto& callbacks = registry();
  std::lock_guard lock(callbacks.mutex);
  if (callbacks.callbacks.erase(id) == 0) return std::unexpected(std::string("Callback not found"));
  return {};
}

void execute_callbacks() {
  auto& callbacks = registry();
  // The lock is held for the whole round, so a callback must not call add_callback,
  // remove_callback or reset, because std::mutex is not recursive. In return, once remove_callback
  // has returned, its callback is not running in another thread's round.
  std::lock_guard lock(callbacks.mutex);
  auto clipboard = Clipboard::open();
  if (!clipboard) {
    VK_ERROR(kTarget, "Failed to create clipboard context: " + clipboard.error());
    return;
  }
  // A clipboard without readable text, such as one holding an image, ends the round with no
  // callback run and no log line.
  const auto text = clipboard->get_text();
  if (!text) return;
  // Each callback gets the text read above, even if an earlier one has since replaced or cleared
  // the clipboard. The unordered map gives them no fixed order, so none may rely on another having
  // run.
  for (const auto& [id, callback] : callbacks.callbacks) (*callback)(*clipboard, *text);
}

ClipboardCallback log_callback() {
  return std::make_shared<const std::function<void(Clipboard&, const std::string&)>>(
      [](Clipboard&, const std::string& text) { VK_INFO(kTarget, "Clipboard data: " + redacted(text)); });
}

ClipboardCallback approved_text_only_callback() {
  return std::make_shared<const std::function<void(Clipboard&, const std::string&)>>(
      [](Clipboard& clipboard, const std::string& text) {
        auto& slot = approved();
        // Never waits: a clipboard change that races with a new approved text ends cleared.
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (!lock) {
          VK_ERROR(kTarget, "Failed to lock approved text: " + std::string(kWouldBlock));
          clear_for_callback(clipboard);
          return;
        }
        if (!slot.text) {
          VK_ERROR(kTarget, "Failed to get approved text");
          clear_for_callback(clipboard);
          return;
        }
        // The comparison is exact: with "x = 1" approved, both "x = 1 " and "X = 1" are replaced.
        // It also ends the cycle after a write back, since the next round finds the approved text
        // and leaves it alone.
        if (text == *slot.text) return;
        VK_WARN(kTarget, "Clipboard data is not approved: " + redacted(text));
        if (auto written = clipboard.set_text(*slot.text); !written) {
          VK_ERROR(kTarget, "Failed to set clipboard data: " + written.error());
        }
      });
}

// Stores the text before opening the clipboard, so the new text is in force even if the open or
// the write fails. The lock stays held through the write, and a callback that meets it clears the
// clipboard instead of waiting.
void set_approved_text(std::string_view text) {
  auto& slot = approved();
  std::lock_guard lock(slot.mutex);
  slot.text = std::string(text);
  VK_INFO(kTarget, "Set approved text: " + redacted(text));
  auto clipboard = Clipboard::open();
  if (!clipboard) {
    VK_ERROR(kTarget, "Failed to create clipboard context: " + clipboard.error());
    return;
  }
  if (auto written = clipboard->set_text(text); !written) {
    VK_ERROR(kTarget, "Failed to set clipboard data: " + written.error());
  }
}

void clear() {
  auto clipboard = Clipboard::open();
  if (!clipboard) {
    VK_ERROR(kTarget, "Failed to create clipboard context: " + clipboard.error());
    return;
  }
  if (auto cleared = clipboard->clear(); !cleared)
    VK_ERROR(kTarget, "Failed to clear clipboard data: " + cleared.error());
}

// Empties both slots but leaves the clipboard as it is. The registry lock is released before the
// other is taken, so reset never holds the two together. Ids that a ClipboardBlocker still keeps
// are unknown afterwards, and its stop logs each as not found.
void reset() {
  {
    auto& callbacks = registry();
    std::lock_guard lock(callbacks.mutex);
    callbacks.callbacks.clear();
  }
  auto& slot = approved();
  std::lock_guard lock(slot.mutex);
  slot.text.reset();
}

}  // namespace clipboard_callbacks

std::expected<void, ClipboardError> ClipboardBlocker::clear_clipboard() {
  auto clipboard = Clipboard::open();
  if (!clipboard) {
    VK_ERROR(kTarget, "Failed to create clipboard context: " + clipboard.error());
    return std::unexpected(ClipboardError(ClipboardError::Kind::CreateClipboardContextFailed, clipboard.error()));
  }
  if (auto cleared = clipboard->clear(); !cleared) {
    VK_ERROR(kTarget, "Failed to clear clipboard: " + cleared.error());
    return std::unexpected(ClipboardError(ClipboardError::Kind::ClearClipboardFailed, cleared.error()));
  }
  return {};
}

// Clears first and returns on failure before anything is registered. If adding the second callback
// fails, the first id is already in callback_ids_, so stop can still remove it. A second run
// without a stop adds another pair.
std::expected<void, ClipboardError> ClipboardBlocker::run() {
  if (auto cleared = clear_clipboard(); !cleared) {
    VK_ERROR(kTarget, "Failed to clear clipboard: " + cleared.error().message());
    return cleared;
  }
  for (auto callback : {clipboard_callbacks::log_callback(), clipboard_callbacks::approved_text_only_callback()}) {
    auto id = clipboard_callbacks::add_callback(std::move(callback));
    if (!id) {
      VK_ERROR(kTarget, "Failed to add callback: " + id.error());
      return std::unexpected(ClipboardError(ClipboardError::Kind::AddCallbackFailed, id.error()));
    }
    callback_ids_.push_back(*id);
  }
  return {};
}

// A callback that is already gone is only logged, so the remaining ids are still removed. The list
// is emptied before the clipboard is cleared, so a failed clear leaves no old ids behind.
std::expected<void, ClipboardError> ClipboardBlocker::stop() {
  for (const auto& id : callback_ids_) {
    if (auto removed = clipboard_callbacks::remove_callback(id); !removed) {
      VK_ERROR(kTarget, "Failed to remove callback: " + removed.error());
    }
  }
  callback_ids_.clear();
  if (auto cleared = clear_clipboard(); !cleared) {
    VK_ERROR(kTarget, "Failed to clear clipboard: " + cleared.error().message());
    return cleared;
  }
  return {};
}

}  // namespace vk::lockdown_shared
