#pragma once

// The battery-information reader. Here it reads the kernel's power-supply class
// (/sys/class/power_supply): every entry of type Battery that powers the machine itself (peripheral
// batteries, scope Device, are left out), in name order. The root can point at a fixture folder
// for tests.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vk::macos_standin {

enum class ChargeState { Unknown, Charging, Discharging, Empty, Full };

struct Battery {
  float state_of_charge = 0;  // 0 to 1; NaN when the kernel's figures give no ratio
  ChargeState state = ChargeState::Unknown;

  bool operator==(const Battery&) const = default;
};

// One listed battery: its figures, or why they cannot be read.
using BatteryEntry = std::expected<Battery, std::string>;

class BatteryReader {
 public:
  struct Roots {
    std::filesystem::path power_supply = "/sys/class/power_supply";
  };

  // Fails when the root exists but is not a folder. A missing root is a machine without any
  // power supply the kernel knows of: it lists no batteries.
  static std::expected<BatteryReader, std::string> create(Roots roots);

  // A fresh reading of every battery. Fails when the root cannot be listed. Safe to call from
  // several threads at once.
  std::expected<std::vector<BatteryEntry>, std::string> list() const;

 private:
  explicit BatteryReader(Roots roots) : roots_(std::move(roots)) {}
  Roots roots_;
};

}  // namespace vk::macos_standin
