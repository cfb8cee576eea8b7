#pragma once
// The errors of device information: what the battery plugin (and the OS checks of the same
// family) answer the frontend with. Its message is the command's error text.

#include <array>

#include "runtime/detail_error.h"

namespace vk::app_errors {

struct Info {
  enum class Kind {
    InvalidOsVersion,
    InvalidOsType,
    BatteryLevelError,
  };
  static const std::array<runtime::DetailVariant, 3> variants;
};
// message(): "Cannot get battery level: No batteries found"; debug form:
// BatteryLevelError("No batteries found").
using InfoError = runtime::DetailError<Info>;

}  // namespace vk::app_errors
