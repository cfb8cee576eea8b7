#pragma once
// The errors of the exam web views: what every web-view command answers the frontend with, and
// what ends start-up when the main window cannot be built.

#include <array>

#include "runtime/detail_error.h"

namespace vk::app_errors {

struct Webview {
  enum class Kind {
    WebviewCreation,
    WebviewClosing,
    WebviewClosingAll,
    DisplayModeUpdate,
    NavigationForward,
    NavigationBack,
    WindowCreation,
    ChildAddition,
    WebviewRetrieval,
    WebviewShow,
    WebviewClosure,
    ExecuteScript,
    UrlRetrieval,
    UrlParse,
    WindowScaleFactorRetrieval,
    WindowSizeRetrieval,
    WebviewSizeSetting,
    WebviewBuilderCreation,
    WebviewURLNavigation,
  };
  static const std::array<runtime::DetailVariant, 19> variants;
};
// message(): "Error adding child to window: boom"; debug form: ChildAddition("boom").
using WebviewError = runtime::DetailError<Webview>;

}  // namespace vk::app_errors
