/*
 * Reads the machine's batteries from a sysfs-style folder with one subfolder per power supply and
 * one small text file per attribute. list() collects the entries, keeps those that power the
 * machine and turns each into a charge level and a state. A battery without a readable level
 * becomes an error entry of its own, while a folder that cannot be listed fails the whole call.
 * Nothing is cached, so each list() reads the files anew.
 */
#include "macos-standin/battery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

namespace vk::macos_standin {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute's value without its trailing newline; nothing when it cannot be read.
std::optional<std::string> attribute(const fs::path& entry, const char* name) {
  std::ifstream in(entry / name);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string value = out.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::optional<double> number(const fs::path& entry, const char* name) {
  const auto text = attribute(entry, name);
  if (!text) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number: "87" gives 87, while "87%" or an empty file gives nothing.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The ratio of a "now" and a "full" figure, clamped to 0..1 (worn batteries report a little
// above their full figure); NaN when there is no ratio, as for a full figure of zero.
std::optional<float> ratio(const fs::path& entry, const char* now, const char* full) {
  const auto current = number(entry, now);
  const auto whole = number(entry, full);
  if (!current || !whole) return std::nullopt;
  const double value = *current / *whole;
  // Both 0/0 and 5/0 end here. NaN is still a value, so state_of_charge() stops at it and does not
  // try the next pair of figures.
  if (!std::isfinite(value)) return std::numeric_limits<float>::quiet_NaN();
  // For example, 45 of 50 gives 0.9, and 51 of 50 gives 1.0 instead of 1.02.
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// Energy figures where the kernel gives them, else charge figures, else the rounded percentage.
std::optional<float> state_of_charge(const fs::path& entry) {
  if (auto value = ratio(entry, "energy_now", "energy_full")) return value;
  if (auto value = ratio(entry, "charge_now", "charge_full")) return value;
  if (auto percent = number(entry, "capacity")) return static_cast<float>(std::clamp(*percent / 100.0, 0.0, 1.0));
  return std::nullopt;
}

ChargeState charge_state(const std::optional<std::string>& status) {
  // An absent status equals none of these texts and so reaches the last line.
  if (status == "Charging") return ChargeState::Charging;
  if (status == "Discharging") return ChargeState::Discharging;
  if (status == "Full") return ChargeState::Full;
  if (status == "Empty") return ChargeState::Empty;
  return ChargeState::Unknown;  // "Not charging", "Unknown" or no status at all
}

bool powers_the_machine(const fs::path& entry) {
  // A missing type rules the entry out, but a missing scope does not, because an empty optional
  // differs from "Device". A peripheral's battery, marked with that scope, is left out.
  return attribute(entry, "type") == "Battery" && attribute(entry, "scope") != "Device";
}

BatteryEntry read_battery(const fs::path& entry) {
  const auto charge = state_of_charge(entry);
  if (!charge) return std::unexpected(fmt::format("{}: no readable charge level", entry.filename().string()));
  return Battery{.state_of_charge = *charge, .state = charge_state(attribute(entry, "status"))};
}

}  // namespace

std::expected<BatteryReader, std::string> BatteryReader::create(Roots roots) {
  std::error_code error;
  const auto status = fs::status(roots.power_supply, error);
  // Only a path that exists as something else is refused; a missing folder is accepted, and list()
  // then reports no batteries.
  if (fs::exists(status) && !fs::is_directory(status))
    return std::unexpected(fmt::format("{} is not a folder", roots.power_supply.string()));
  return BatteryReader(std::move(roots));
}

std::expected<std::vector<BatteryEntry>, std::string> BatteryReader::list() const {
  std::error_code error;
  if (!fs::exists(roots_.power_supply, error) && !error) return std::vector<BatteryEntry>{};
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(roots_.power_supply, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  // An error midway discards the entries gathered so far, so a caller never takes a partial list
  // for the full one.
  if (error) return std::unexpected(fmt::format("cannot list {}: {}", roots_.power_supply.string(), error.message()));
  // Directory order is unspecified; sorting by path keeps the result stable between calls. The
  // order is by text, so BAT10 comes before BAT2.
  std::ranges::sort(entries);

  std::vector<BatteryEntry> batteries;
  for (const fs::path& entry : entries) {
    if (powers_the_machine(entry)) batteries.push_back(read_battery(entry));
  }
  return batteries;
}

}  // namespace vk::macos_standin
