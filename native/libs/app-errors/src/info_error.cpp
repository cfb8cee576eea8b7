#include "app-errors/info_error.h"

namespace vk::app_errors {

const std::array<lockdown_shared::DetailVariant, 3> InfoFailure::variants{{
    {"InvalidOsVersion", "Invalid OS version", false},
    {"InvalidOsType", "Invalid OS type", false},
    {"BatteryLevelError", "Cannot get battery level: {}"},
}};
static_assert(static_cast<std::size_t>(InfoFailure::Kind::BatteryLevelError) + 1 == InfoFailure::variants.size());

}  // namespace vk::app_errors
