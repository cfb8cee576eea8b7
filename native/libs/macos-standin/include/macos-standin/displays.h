#pragma once

// The screens of AppKit and the displays of CoreGraphics as the lockdown uses them: the screens
// with their display ids and names, the main screen, mirror sets, capture and release, the
// reconfiguration callbacks, and the application's presentation options. A fresh process has one
// main display, "Built-in Retina Display" with id 1.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vk::macos_standin {

using DisplayId = std::uint32_t;
using CGError = std::int32_t;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorIllegalArgument = 1001;

// An NSScreen: its "NSScreenNumber" and its localized name.
struct Screen {
  DisplayId id = 0;
  std::string localized_name;
  friend bool operator==(const Screen&, const Screen&) = default;
};

using ReconfigurationCallback = void (*)(DisplayId display, std::uint32_t flags, void* user_info);

// The display-change summary flags the simulated changes carry.
inline constexpr std::uint32_t kCGDisplayBeginConfigurationFlag = 0x1;
inline constexpr std::uint32_t kCGDisplayAddFlag = 0x10;
inline constexpr std::uint32_t kCGDisplayRemoveFlag = 0x20;
inline constexpr std::uint32_t kCGDisplayEnabledFlag = 0x100;
inline constexpr std::uint32_t kCGDisplayDisabledFlag = 0x200;
inline constexpr std::uint32_t kCGDisplayMirrorFlag = 0x400;

class Displays {
 public:
  virtual ~Displays() = default;
  virtual std::vector<Screen> screens() const = 0;
  virtual std::optional<Screen> main_screen() const = 0;
  virtual bool is_in_mirror_set(DisplayId id) const = 0;
  virtual CGError capture(DisplayId id) = 0;
  virtual CGError release(DisplayId id) = 0;
  virtual CGError register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) = 0;
  virtual CGError remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) = 0;
  virtual void set_presentation_options(std::uint64_t options) = 0;
};

// The in-memory displays, with their test driver. Changes call the registered callbacks on the
// driver's thread: first with the begin flag, then with the change's own flags.
class SimulatedDisplays final : public Displays {
 public:
  SimulatedDisplays() { reset(); }

  std::vector<Screen> screens() const override;
  std::optional<Screen> main_screen() const override;
  bool is_in_mirror_set(DisplayId id) const override;
  CGError capture(DisplayId id) override;
  CGError release(DisplayId id) override;
  CGError register_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) override;
  CGError remove_reconfiguration_callback(ReconfigurationCallback callback, void* user_info) override;
  void set_presentation_options(std::uint64_t options) override;

  // Driver.
  void add_display(const Screen& screen);
  void remove_display(DisplayId id);
  // Puts the display into a mirror set with the main display.
  void mirror(DisplayId id);
  // Sends a change with these flags, as the system would for a change it made itself.
  void change(DisplayId id, std::uint32_t flags);
  std::set<DisplayId> captured() const;
  std::uint64_t presentation_options() const;
  std::size_t callbacks() const;
  void reset();

 private:
  void notify(DisplayId id, std::uint32_t flags);

  mutable std::mutex mutex_;
  std::vector<Screen> screens_;
  std::set<DisplayId> mirrored_;
  std::set<DisplayId> captured_;
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks_;
  std::uint64_t presentation_options_ = 0;
};

Displays& displays();
SimulatedDisplays& simulated_displays();

}  // namespace vk::macos_standin
