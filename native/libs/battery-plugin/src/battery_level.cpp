/*
 * Turns what the platform's battery reader lists into the status sent to the frontend. Reader
 * failures, an empty list and an unreadable first battery all become a BatteryLevelError, so
 * callers handle one error type. Nothing is cached: each query lists the batteries again.
 */
#include "battery-plugin/battery_level.h"

#include <charconv>
#include <cmath>
#include <string>

#include "json/writer.h"

namespace vk::battery_plugin {
namespace {

using app_errors::InfoError;
using Kind = app_errors::Info::Kind;

InfoError battery_level_error(std::string text) { return InfoError(Kind::BatteryLevelError, std::move(text)); }

// The page's JSON numbers are doubles: a float given as it is would reach the page as
// 57.000003814697266. The double read back from the float's shortest text prints as that text.
shell::Json level_json(std::optional<float> level) {
  // JSON has no NaN or infinity, so a level that is not finite is sent as null, like an absent
  // one.
  if (!level || !std::isfinite(*level)) return nullptr;
  std::string text;
  json::append_float32(text, *level);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

shell::Json to_json(const BatteryStatus& status) {
  shell::Json out = shell::Json::object();
  out["level"] = level_json(status.level);
  out["charging"] = status.charging ? shell::Json(*status.charging) : shell::Json(nullptr);
  return out;
}

std::expected<BatteryLevel, InfoError> BatteryLevel::create(macos_standin::BatteryReader::Roots roots) {
  auto reader = macos_standin::BatteryReader::create(std::move(roots));
  if (!reader) return std::unexpected(battery_level_error(std::move(reader.error())));
  return BatteryLevel(std::move(*reader));
}

std::expected<bool, InfoError> BatteryLevel::has_battery() const {
  auto batteries = reader_.list();
  if (!batteries) return std::unexpected(battery_level_error(std::move(batteries.error())));
  return !batteries->empty();
}

std::expected<BatteryStatus, InfoError> BatteryLevel::get_state() const {
  auto batteries = reader_.list();
  if (!batteries) return std::unexpected(battery_level_error(std::move(batteries.error())));
  if (batteries->empty()) return std::unexpected(battery_level_error("No batteries found"));
  const auto& first = batteries->front();
  // Only the first entry counts: when it is unreadable the call fails, even if a later battery
  // could be read.
  if (!first) return std::unexpected(battery_level_error(first.error()));
  // A state of charge of 0.57000004 gives 57.000004 percent. No clamping or rounding is done, so a
  // NaN passes through here and becomes null in to_json.
  return BatteryStatus{.level = first->state_of_charge * 100.0F,
                       .charging = first->state == macos_standin::ChargeState::Charging};
}

}  // namespace vk::battery_plugin
