#pragma once

// UUIDs: random version-4 identifiers (of disks, clipboard callbacks, a run of the program), read
// from any standard text form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tracing/debug.h"

namespace vk::runtime {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random_v4();
  // Hyphenated, 32 hexadecimal digits, hyphenated in braces, or hyphenated after "urn:uuid:";
  // hexadecimal digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const;
};

// The debug form is the hyphenated text, without quotes.
void write_debug(tracing::DebugWriter& w, const Uuid& id);

}  // namespace vk::runtime
