#pragma once
// The process-wide log metadata store: facts about the running client that no single log event
// knows (exam, student, client version, operating system, display, location). The frontend and
// the native side write it; every event-log entry and console line reads it afresh.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::app::service::logger {

// The ordinal is the key's identity; the names are parsed exactly.
enum class MetadataKey : std::uint8_t {
  os_type,
  os_arch,
  os_version,
  exam_id,
  student_id,
  user_email,
  qz_version,
  resolution_width,
  resolution_height,
  pixel_ratio,
  color_depth,
  monitor_count,
  country,
  region,
  city,
  city_lat,
  city_long,
};
inline constexpr std::size_t kMetadataKeyCount = 17;

std::string_view metadata_key_name(MetadataKey key);
std::optional<MetadataKey> metadata_key_from_str(std::string_view name);

// Typed readings of one key; nothing when the key is absent or its text does not parse.
std::optional<std::string> get_metadata_text(MetadataKey key);
// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> get_metadata_int(MetadataKey key);
// A decimal float (sign, fraction and exponent optional) or inf, infinity or nan in any letter
// case; beyond the float range it reads as an infinity.
std::optional<float> get_metadata_float(MetadataKey key);

void set_metadata(MetadataKey key, std::string value);
// Stores the value under the key named `key`; the error text is "invalid metadata key".
std::expected<void, std::string> insert_metadata(std::string_view key, std::string value);
void clear_metadata();
// Every entry at the moment of the call, in key order.
std::vector<std::pair<MetadataKey, std::string>> metadata_snapshot();

// Records the display settings of the main window's monitor (its primary one, else the first).
void insert_display_settings_metadata(shell::App& app);

// The scale factor as the shortest decimal text without an exponent: 2 for 2.0, 1.5 for 1.5.
std::string pixel_ratio_text(double ratio);

}  // namespace vk::app::service::logger
