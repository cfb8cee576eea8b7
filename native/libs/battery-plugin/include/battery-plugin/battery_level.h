#pragma once
// The battery as the frontend sees it: whether there is one, and its charge level and charging
// state, read through the platform's battery reader.

#include <expected>
#include <optional>

#include "app-errors/info_error.h"
#include "macos-standin/battery.h"
#include "shell/types.h"

namespace vk::battery_plugin {

inline constexpr std::string_view kBatteryLevelEvent = "battery_level";

struct BatteryStatus {
  std::optional<float> level;    // percent, the state of charge times 100 in float arithmetic
  std::optional<bool> charging;  // false for every state but charging, full included

  bool operator==(const BatteryStatus&) const = default;
};

// {"level":57.000004,"charging":true}: the level in the shortest text that reads back as the
// same float, with a fraction when integral (50.0); null when absent or not finite.
shell::Json to_json(const BatteryStatus& status);

class BatteryLevel {
 public:
  // Fails with BatteryLevelError and the reader's text when the reader cannot be made.
  static std::expected<BatteryLevel, app_errors::InfoError> create(macos_standin::BatteryReader::Roots roots);

  // True when the reader lists a first battery, readable or not; false when it lists none.
  std::expected<bool, app_errors::InfoError> has_battery() const;
  // The first battery's status; "No batteries found" when there is none.
  std::expected<BatteryStatus, app_errors::InfoError> get_state() const;

 private:
  explicit BatteryLevel(macos_standin::BatteryReader reader) : reader_(std::move(reader)) {}
  macos_standin::BatteryReader reader_;
};

}  // namespace vk::battery_plugin
