/*
 * Holds one optional text per metadata key for the whole process, for log entries to read, and
 * fills in the display values from the shell. Numbers are stored as text too and parsed on each
 * read, so a value that does not parse reads like one never set. Keys arriving as text are
 * resolved through the name table, and unknown names are refused. Each key has its own lock, so
 * nothing guarantees a consistent view across several keys.
 */
#include "service/logger/metadata.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "json/writer.h"
#include "protocol-client/json_codec.h"
#include "shell/app.h"
#include "tracing/tracing.h"

namespace vk::app::service::logger {
namespace {

// A name's position is its MetadataKey value: lookups index by the key and cast the index back, so
// the order must follow the enum. A key added without a name here still compiles and leaves an
// empty name at the end.
constexpr std::array<std::string_view, kMetadataKeyCount> kNames{"os_type",     "os_arch",          "os_version",
                                                                 "exam_id",     "student_id",       "user_email",
                                                                 "qz_version",  "resolution_width", "resolution_height",
                                                                 "pixel_ratio", "color_depth",      "monitor_count",
                                                                 "country",     "region",           "city",
                                                                 "city_lat",    "city_long"};

constexpr std::string_view kTarget = "app_lib::service::logger::metadata";

// One independently locked part per key: the keys are few and fixed, so each gets its own slot
// and readers of different keys never meet. Formatters read it from inside logging, so nothing
// here logs or calls out while holding a lock.
class MetadataStore {
 public:
  // Returns a copy, so the lock is released before the caller uses the text.
  std::optional<std::string> get(MetadataKey key) const {
    const auto& slot = slots_[index(key)];
    std::shared_lock lock(slot.mutex);
    return slot.value;
  }
  // Parses in place without copying the text. The view is valid only during the call, while the
  // shared lock is held, so read_value must not keep it or set the same key. Its result type must
  // accept nullopt, the answer for an unset key.
  template <class Read>
  auto read(MetadataKey key, Read read_value) const -> decltype(read_value(std::string_view())) {
    const auto& slot = slots_[index(key)];
    std::shared_lock lock(slot.mutex);
    if (!slot.value) return std::nullopt;
    return read_value(*slot.value);
  }
  void set(MetadataKey key, std::string value) {
    auto& slot = slots_[index(key)];
    std::unique_lock lock(slot.mutex);
    slot.value = std::move(value);
  }
  // Empties one slot after another, so a concurrent reader may find some keys cleared and others
  // still set.
  void clear() {
    for (auto& slot : slots_) {
      std::unique_lock lock(slot.mutex);
      slot.value.reset();
    }
  }
  // Lists the set keys in enum order and leaves out unset ones. Slots are locked in turn, so a
  // value set meanwhile may or may not appear.
  std::vector<std::pair<MetadataKey, std::string>> snapshot() const {
    std::vector<std::pair<MetadataKey, std::string>> entries;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      std::shared_lock lock(slots_[i].mutex);
      if (slots_[i].value) entries.emplace_back(static_cast<MetadataKey>(i), *slots_[i].value);
    }
    return entries;
  }

 private:
  // Not range-checked: the key must be below kMetadataKeyCount.
  static std::size_t index(MetadataKey key) { return static_cast<std::size_t>(key); }

  struct Slot {
    // Mutable so that the const readers can take the shared lock.
    mutable std::shared_mutex mutex;
    std::optional<std::string> value;
  };
  std::array<Slot, kMetadataKeyCount> slots_;
};

// Created once, on first use, whichever thread comes first; never destroyed, since threads may
// still log while the process exits.
MetadataStore& store() {
  static MetadataStore* const instance = new MetadataStore;
  return *instance;
}

// "+5" gives 5 and "-5" gives -5, while an empty text, " 5" and "12px" give nothing.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  // One optional sign, then digits only; from_chars reads a '-' itself but never a '+'.
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view digits = plus ? text.substr(1) : text;
  const std::string_view unsigned_part = !plus && !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
  // Rejects "+-5": after the plus is dropped, from_chars would otherwise accept the "-5" that is
  // left.
  if (unsigned_part.empty() || unsigned_part.front() < '0' || unsigned_part.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches a number out of range, such as 9223372036854775808, and characters left after the
  // digits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view metadata_key_name(MetadataKey key) { return kNames[static_cast<std::size_t>(key)]; }

// Compares exactly, including case, so "OS_TYPE" is not found.
std::optional<MetadataKey> metadata_key_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<MetadataKey>(i);
  return std::nullopt;
}

std::optional<std::string> get_metadata_text(MetadataKey key) { return store().get(key); }

std::optional<std::int64_t> get_metadata_int(MetadataKey key) {
  return store().read(key, [](std::string_view text) { return parse_int64(text); });
}

std::optional<float> get_metadata_float(MetadataKey key) {
  return store().read(key, [](std::string_view text) { return protocol::parse_float32_text(text); });
}

void set_metadata(MetadataKey key, std::string value) { store().set(key, std::move(value)); }

// An unknown key leaves the store unchanged; a known one replaces its earlier value, and an empty
// value still counts as set.
std::expected<void, std::string> insert_metadata(std::string_view key, std::string value) {
  const auto parsed = metadata_key_from_str(key);
  if (!parsed) return std::unexpected(std::string("invalid metadata key"));
  set_metadata(*parsed, std::move(value));
  return {};
}

void clear_metadata() { store().clear(); }

std::vector<std::pair<MetadataKey, std::string>> metadata_snapshot() { return store().snapshot(); }

std::string pixel_ratio_text(double ratio) {
  std::string text;
  if (!std::isfinite(ratio)) {
    json::append_float64(text, ratio);  // "null": never a scale factor the shell reports
    return text;
  }
  // Positional at every magnitude; a whole number drops its ".0".
  json::append_finite_float(text, ratio, json::FloatStyle{400, -400});
  // 2.0 becomes "2" and 10.0 becomes "10", while 1.25 stays as it is.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Each early return comes before the first set_metadata, so a failed call leaves the earlier
// display values in place.
void insert_display_settings_metadata(shell::App& app) {
  const auto span = VK_INFO_SPAN(kTarget, "insert_display_settings_metadata");
  const auto entered = span.enter();
  const auto window = app.window("main");
  if (!window) {
    VK_ERROR(kTarget, "Error getting main window");
    return;
  }
  const auto monitors = window->available_monitors();
  if (!monitors) {
    VK_ERROR(kTarget, "Error getting available monitors");
    return;
  }
  auto primary = window->primary_monitor();
  // Uses the primary monitor if the query succeeded and named one, else the first in the list. The
  // pointer refers into `primary` or `monitors`, so both must outlive its use below.
  const shell::Monitor* chosen = primary && *primary ? &**primary : nullptr;
  if (!chosen && !monitors->empty()) chosen = &monitors->front();
  // With no monitor at all nothing is stored, not even a count of 0.
  if (!chosen) return;
  set_metadata(MetadataKey::resolution_width, std::to_string(chosen->size.width));
  set_metadata(MetadataKey::resolution_height, std::to_string(chosen->size.height));
  set_metadata(MetadataKey::pixel_ratio, pixel_ratio_text(chosen->scale_factor));
  // A fixed value, not read from the chosen monitor.
  set_metadata(MetadataKey::color_depth, "24");
  set_metadata(MetadataKey::monitor_count, std::to_string(monitors->size()));
}

}  // namespace vk::app::service::logger
