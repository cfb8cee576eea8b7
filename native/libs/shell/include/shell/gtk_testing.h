#pragma once
// Hooks into the GTK back end for its tests and the application's web-view tests. Applications
// never call them.

#include <functional>
#include <string>

#include "shell/window.h"

namespace vk::shell {

// Told on the main thread of every page load that failed.
void set_gtk_load_failure_observer(std::function<void(const Webview&, const std::string& url)> observer);
// For tests against a local TLS server: pages whose certificate this authority (PEM) signed are
// trusted for their host. Web views made before the call are not affected.
void set_gtk_test_trust_anchor(std::string pem);

}  // namespace vk::shell
