#pragma once

// The device-information error: what the battery plugin (and the OS checks of the same family)
// answer the frontend with. Its message is the command's error text.

#include <array>

#include "lockdown-shared/errors.h"

namespace vk::app_errors {

struct InfoFailure {
  enum class Kind {
    InvalidOsVersion,   // "Invalid OS version"
    InvalidOsType,      // "Invalid OS type"
    BatteryLevelError,  // "Cannot get battery level: {}"
  };
  static const std::array<lockdown_shared::DetailVariant, 3> variants;
};
using InfoError = lockdown_shared::DetailError<InfoFailure>;

}  // namespace vk::app_errors
