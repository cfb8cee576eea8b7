/*
 * Holds the debug name and message of each updater error in enum order. Rows marked false leave
 * the cause out of both the message and debug form.
 */
#include "app-errors/updater_error.h"

namespace vk::app_errors {

const std::array<runtime::DetailVariant, 6> Updater::variants{{
    {"UpdaterPlugin", "{}"},
    {"NoPendingUpdate", "There is no pending update", false},
    {"InvalidUrl", "Invalid URL: {}"},
    {"FetchFailed", "Failed to fetch update", false},
    {"InstallFailed", "Failed to install update", false},
    {"PlatformNotSupported", "Platform not supported", false},
}};
static_assert(static_cast<std::size_t>(Updater::Kind::PlatformNotSupported) + 1 == Updater::variants.size());

}  // namespace vk::app_errors
