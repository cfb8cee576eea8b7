#pragma once
// The GTK back end's web context: where WebKit keeps website data and its cache.

#include <webkit2/webkit2.h>

#include <optional>

#include "shell/backend.h"

namespace vk::shell {

// A web context whose website data and cache live in `dirs`, or, without them, in memory only.
WebKitWebContext* new_web_context(const std::optional<WebsiteDataDirs>& dirs);

}  // namespace vk::shell
