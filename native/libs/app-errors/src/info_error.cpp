/*
 * Pairs each kind of Info with its debug name and message; the rows follow the order of the enum.
 */
#include "app-errors/info_error.h"

namespace vk::app_errors {

const std::array<runtime::DetailVariant, 3> Info::variants{{
    {"InvalidOsVersion", "Invalid OS version", false},
    {"InvalidOsType", "Invalid OS type", false},
    {"BatteryLevelError", "Cannot get battery level: {}"},
}};
static_assert(static_cast<std::size_t>(Info::Kind::BatteryLevelError) + 1 == Info::variants.size());

}  // namespace vk::app_errors
