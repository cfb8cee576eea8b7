#pragma once

// The keys of one JSON object as a record declares them: finds the field a key names and keeps
// track of the fields read so far, so that object readers report unknown, duplicate and missing
// keys with the shared texts (unknown_field, duplicate_field, missing_field).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::json {

class Fields {
 public:
  // The record's keys in declaration order; the span must outlive this object.
  explicit Fields(std::span<const std::string_view> keys) : keys_(keys), seen_(keys.size()) {}

  // The index of the field the key names exactly, or nothing for a key the record lacks.
  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return std::nullopt;
  }

  // Records that field `index` was read; false when it had been read before.
  bool mark(std::size_t index) {
    if (seen_[index]) return false;
    seen_[index] = true;
    return true;
  }
  // Forgets a read, for a field whose value (null) counts as not given.
  void unmark(std::size_t index) { seen_[index] = false; }
  bool seen(std::size_t index) const { return seen_[index]; }

  // The first field in declaration order that has not been read and for which `required`
  // holds, or nothing.
  template <typename Required>
  std::optional<std::size_t> first_missing(Required&& required) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!seen_[i] && required(i)) return i;
    }
    return std::nullopt;
  }

  std::span<const std::string_view> keys() const { return keys_; }

 private:
  std::span<const std::string_view> keys_;
  std::vector<bool> seen_;
};

}  // namespace vk::json
