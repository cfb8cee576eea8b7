#pragma once
// The errors of the application's log pipeline: a fixed prefix per variant followed by the
// cause's text.

#include <array>

#include "runtime/detail_error.h"

namespace vk::app_errors {

struct Logger {
  enum class Kind {
    LayerCreationError,
    AppLogDirectoryRetrievalError,
    CurrentExePathRetrievalError,
    ClearFileError,
  };
  static const std::array<runtime::DetailVariant, 4> variants;
};
// message(): "Failed to create layer: permission denied"; debug form:
// LayerCreationError("permission denied").
using LoggerError = runtime::DetailError<Logger>;

}  // namespace vk::app_errors
