#pragma once

// The process-wide clipboard control: callbacks that run when the clipboard's text changes, the
// approved text that the clipboard may hold during an exam, and the blocker that installs the two
// ready-made callbacks. Every call is blocking and may come from any thread. What watches the
// clipboard and calls execute_callbacks() lives in the bridge plugin.
//
// Clipboard contents never reach the log: where a message names a text, it shows only its length
// (redacted()), because the log is uploaded. Not even a short hash: short texts such as PINs would
// be found from it by trying them all.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown-shared/errors.h"
#include "runtime/uuid.h"

namespace vk::macos_standin {
class Pasteboard;
}

namespace vk::lockdown_shared {

// One open context of the system clipboard; released when it goes.
class Clipboard {
 public:
  // Opens a context, or gives the clipboard facility's error text.
  static std::expected<Clipboard, std::string> open();

  // The plain text; an error also when the clipboard holds none.
  std::expected<std::string, std::string> get_text();
  std::expected<void, std::string> set_text(std::string_view text);
  std::expected<void, std::string> clear();

 private:
  explicit Clipboard(std::shared_ptr<macos_standin::Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}
  std::shared_ptr<macos_standin::Pasteboard> pasteboard_;
};

// A random (version 4) identifier of a registered callback.
using CallbackId = runtime::Uuid;
using CallbackIdHash = runtime::UuidHash;

// Runs with the clipboard context that execute_callbacks() opened and the clipboard's text.
using ClipboardCallback = std::shared_ptr<const std::function<void(Clipboard&, const std::string&)>>;

// "<redacted, 5 bytes>": what the log shows in place of a clipboard text.
std::string redacted(std::string_view text);

namespace clipboard_callbacks {

// Registers the callback under a new identifier ("Callback already exists" should one be drawn
// twice; the new callback then replaces the old).
std::expected<CallbackId, std::string> add_callback(ClipboardCallback callback);
// "Callback not found" for an identifier that is not registered.
std::expected<void, std::string> remove_callback(const CallbackId& id);
// Runs every registered callback once with the clipboard's text; a clipboard without text runs
// none. The registry stays locked throughout, so a callback must not add or remove callbacks.
void execute_callbacks();

// Logs the clipboard's text, redacted.
ClipboardCallback log_callback();
// Keeps the clipboard to the approved text: another text is replaced by it, and without an
// approved text (or while it is being changed) the clipboard is cleared.
ClipboardCallback approved_text_only_callback();

// Stores the approved text and puts it on the clipboard.
void set_approved_text(std::string_view text);
// Empties the clipboard; callbacks and approved text stay.
void clear();

// Forgets every callback and the approved text (for tests).
void reset();

}  // namespace clipboard_callbacks

// The clipboard restriction: the two callbacks it registered, in order.
class ClipboardBlocker {
 public:
  // Clears the clipboard, then registers the log and the approved-text callbacks.
  std::expected<void, ClipboardError> run();
  // Removes every callback it registered (a failed removal is logged) and clears the clipboard.
  std::expected<void, ClipboardError> stop();
  std::expected<void, ClipboardError> clear_clipboard();

  const std::vector<CallbackId>& callback_ids() const { return callback_ids_; }

 private:
  std::vector<CallbackId> callback_ids_;
};

}  // namespace vk::lockdown_shared
