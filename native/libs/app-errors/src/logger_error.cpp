/*
 * Gives each log pipeline error its debug name and message, with the cause's text in place of {},
 * in enum order.
 */
#include "app-errors/logger_error.h"

namespace vk::app_errors {

const std::array<runtime::DetailVariant, 4> Logger::variants{{
    {"LayerCreationError", "Failed to create layer: {}"},
    {"AppLogDirectoryRetrievalError", "Failed to get app log dir path: {}"},
    {"CurrentExePathRetrievalError", "Failed to get current exe directory path: {}"},
    {"ClearFileError", "Failed to clear file: {}"},
}};

}  // namespace vk::app_errors
