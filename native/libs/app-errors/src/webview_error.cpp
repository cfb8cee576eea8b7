/*
 * Defines the debug names and messages of the web view errors, one row per kind in the order of
 * the enum. Rows with {} put the cause there, while rows marked false show a fixed text and a bare
 * name.
 */
#include "app-errors/webview_error.h"

namespace vk::app_errors {

const std::array<runtime::DetailVariant, 19> Webview::variants{{
    {"WebviewCreation", "Error creating webview", false},
    {"WebviewClosing", "Error closing webview", false},
    {"WebviewClosingAll", "Error closing all webviews", false},
    {"DisplayModeUpdate", "Error updating display mode", false},
    {"NavigationForward", "Error navigating forward", false},
    {"NavigationBack", "Error navigating back", false},
    {"WindowCreation", "Error creating window: {}"},
    {"ChildAddition", "Error adding child to window: {}"},
    {"WebviewRetrieval", "Error retrieving webview by label", false},
    {"WebviewShow", "Error showing webview by label: {}"},
    {"WebviewClosure", "Error closing webview by label: {}"},
    {"ExecuteScript", "Error executing script in webview by label: {}"},
    {"UrlRetrieval", "Error getting webview URL: {}"},
    {"UrlParse", "Error parsing URL: {}"},
    {"WindowScaleFactorRetrieval", "Error retrieving window scale factor: {}"},
    {"WindowSizeRetrieval", "Error retrieving window size: {}"},
    {"WebviewSizeSetting", "Error setting webview size: {}"},
    {"WebviewBuilderCreation", "Error creating webview builder", false},
    {"WebviewURLNavigation", "Error navigating to url: {}"},
}};
// Kinds count from 0, so the last is 18 and 18 + 1 must equal the 19 rows. A kind inserted before
// it without a larger table stops the build.
static_assert(static_cast<std::size_t>(Webview::Kind::WebviewURLNavigation) + 1 == Webview::variants.size());

}  // namespace vk::app_errors
