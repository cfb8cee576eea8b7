#pragma once
// Plain values shared by every part of the shell.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vk::shell {

using Json = nlohmann::json;

// Sizes and positions of windows and web views. Physical sizes are in device pixels, logical
// sizes in the window system's own units (physical = logical * scale factor).
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// A display as the window system reports it: its place and size in physical pixels, and the
// factor from logical to physical units.
struct Monitor {
  std::string name;
  Position position;
  Size size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A window's icon: RGBA pixels, rows from the top, four bytes a pixel (width * height * 4 bytes).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Icon&) const = default;
};

// Where a calling page comes from: one of the shell's own pages (served on its asset scheme) or
// any other page, with its full URL.
struct Origin {
  enum class Kind { Local, Remote } kind = Kind::Remote;
  std::string url;
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const Origin&) const = default;
};

// Everything the shell knows about the sender of one invocation.
struct CallSite {
  std::string command;  // the full command text as the page sent it
  std::string window_label;
  std::string webview_label;
  Origin origin;
  // The web view's page generation of the sending document: what the call creates for its page
  // (listeners, channels) ends with that document.
  std::uint64_t page_generation = 0;
};

// Events of the application's run, given to every plugin's run-event hook.
enum class RunEvent {
  Ready,    // the event loop has started and the setup step has run
  Exiting,  // the event loop is exiting
};

// What the shell pushes into a page: an event for one of its listeners, or one message of a
// channel the page passed as an argument.
struct EventMessage {
  std::uint32_t handler = 0;  // the page's callback id given to `listen`
  std::string event;
  std::uint32_t event_id = 0;
  Json payload;
  bool operator==(const EventMessage&) const = default;
};

struct ChannelMessage {
  std::uint32_t channel = 0;   // the page's channel id
  std::uint64_t sequence = 0;  // 0, 1, 2, ... per channel, in the order of sending
  Json payload;
  bool operator==(const ChannelMessage&) const = default;
};

using PageMessage = std::variant<EventMessage, ChannelMessage>;

}  // namespace vk::shell
