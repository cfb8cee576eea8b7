#pragma once

// Small process-wide values of the stand-in that have no surface of their own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace vk::macos_standin::detail {

struct State {
  std::mutex mutex;
  std::map<std::filesystem::path, std::uint32_t> file_flags;
  std::optional<std::filesystem::path> executable_path;
};

State& state();

}  // namespace vk::macos_standin::detail
