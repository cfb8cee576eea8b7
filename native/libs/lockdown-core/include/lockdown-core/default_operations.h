#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <unordered_map>

#include "lockdown-core/error.h"
#include "lockdown-core/records.h"

namespace vk::lockdown_core {

using ApplicableOperations = std::unordered_map<std::int64_t, ApplicableOperation>;

// One default operation per built-in definition, keyed by its identifier (that of its
// definition), built now: all enabled but "Assessment", none needing administrator rights, the
// hotkey blocker with its seven hotkeys and the assistant blocker with "block" true.
std::expected<ApplicableOperations, CoreError> hardcoded_default_operations();

// The operations to apply for a student: the default operations, whoever asks. Never fails: when
// they cannot be built, the failure is logged and the map is empty.
asio::awaitable<ApplicableOperations> get_applicable_operations(std::int64_t organization_id, std::int64_t student_id);

}  // namespace vk::lockdown_core
