#pragma once
// The errors of the updater commands. The plugin's own errors pass through with their text
// unchanged.

#include <array>

#include "runtime/detail_error.h"

namespace vk::app_errors {

struct Updater {
  enum class Kind {
    UpdaterPlugin,
    NoPendingUpdate,
    InvalidUrl,
    FetchFailed,
    InstallFailed,
    PlatformNotSupported,
  };
  static const std::array<runtime::DetailVariant, 6> variants;
};
// message(): "There is no pending update", "Invalid URL: Bad scheme"; debug form:
// InvalidUrl("Bad scheme").
using UpdaterError = runtime::DetailError<Updater>;

}  // namespace vk::app_errors
