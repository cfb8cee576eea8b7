#pragma once
// Fixed values of this run of the application (labels, names, addresses), each computed once on
// first use and never changed. The build-time configuration is context/configuration.h.

#include <string>
#include <string_view>

namespace vk::app::constants {

// The label of the main window.
inline constexpr std::string_view MAIN_LABEL = "main";
// The page of the embedded frontend that the main window opens.
inline constexpr std::string_view INDEX = "index.html";

// The main window's title: the environment variable APP_NAME when it is set and valid UTF-8 (an
// empty value counts as set), otherwise "Vornekal". Read once.
const std::string& APP_NAME();

// This run's identifier in every log entry: a random UUID version 4 in its text form.
const std::string& SESSION_ID();

// The update-check URL template of the updater service.
const std::string& UPDATES_ENDPOINT();

// APP_NAME's rule for one environment value (nullptr: unset).
std::string app_name_from(const char* value);

}  // namespace vk::app::constants
