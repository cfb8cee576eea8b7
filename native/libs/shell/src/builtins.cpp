// The shell's built-in modules: "app" (version), "event" (listen, unlisten) and "window" (close,
// is_fullscreen, set_title, set_fullscreen on a window by its label).

#include "core.h"

namespace vk::shell::detail {
namespace {

Plugin app_module() {
  CommandTable table;
  table.sync("version", [](Invocation& inv) { return inv.app().info().version; });
  return {.name = "app", .router = table};
}

Plugin event_module() {
  CommandTable table;
  // The target is accepted but not used: the listener is tied to the calling web view, and the
  // returned id is what unlisten takes.
  table.sync("listen", {"event", "target", "handler"},
             [](Invocation& inv, std::string event, std::optional<Json>, std::uint32_t handler) -> Answer {
               if (!valid_event_name(event))
                 return std::unexpected(Error{ErrorCode::InvalidEventName, event}.message());
               if (!inv.webview()) return std::unexpected(Error{ErrorCode::WebviewNotFound, {}}.message());
               // The generation comes from the call's own site, so once the web view has moved on
               // to another page, the next emit of this event drops the listener instead of
               // delivering to it.
               return inv.app().internals().listen_page(std::move(event), inv.webview(), inv.site().page_generation,
                                                        handler);
             });
  // The id alone finds the listener. Passing the calling web view leaves listeners of other web
  // views and native ones in place, and an unknown id does nothing.
  table.sync("unlisten", {"event", "eventId"}, [](Invocation& inv, std::string, std::uint32_t event_id) {
    inv.app().internals().unlisten(event_id, inv.webview().get());
  });
  return {.name = "event", .router = table};
}

// Runs `op` on the window with the label, or answers that there is none.
template <class Op>
Answer on_window(Invocation& inv, const std::string& label, Op op) {
  // The lookup skips closed windows, so a closed label is answered like an unknown one. The shared
  // pointer keeps the object alive while the operation runs, even if the window closes meanwhile.
  auto window = inv.app().window(label);
  if (!window) return std::unexpected(Error{ErrorCode::WindowNotFound, label}.message());
  auto result = op(*window);
  if (!result) return std::unexpected(result.error().message());
  // An operation without a value has nothing to convert, so its success is answered as null;
  // others, such as the fullscreen flag, answer their value.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return Json(nullptr);
  } else {
    return Json(*result);
  }
}

Plugin window_module() {
  CommandTable table;
  table.sync("close", {"label"}, [](Invocation& inv, std::string label) {
    return on_window(inv, label, [](Window& w) { return w.close(); });
  });
  table.sync("is_fullscreen", {"label"}, [](Invocation& inv, std::string label) {
    return on_window(inv, label, [](Window& w) { return w.flag(WindowFlag::Fullscreen); });
  });
  table.sync("set_title", {"label", "value"}, [](Invocation& inv, std::string label, std::string value) {
    // Capturing by reference is enough because on_window runs the operation before it returns.
    return on_window(inv, label, [&](Window& w) { return w.set_title(value); });
  });
  table.sync("set_fullscreen", {"label", "value"}, [](Invocation& inv, std::string label, bool value) {
    return on_window(inv, label, [&](Window& w) { return w.set_flag(WindowFlag::Fullscreen, value); });
  });
  return {.name = "window", .router = table};
}

}  // namespace

// These come first in the plugin list, ahead of the builder's, so a lookup by name finds them
// before a later plugin of the same name.
std::vector<Plugin> builtin_modules() { return {app_module(), event_module(), window_module()}; }

}  // namespace vk::shell::detail
