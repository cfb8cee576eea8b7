#pragma once
// Hooks into the GTK back end for its tests and the application's web-view tests. Applications
// never call them.

#include <functional>
#include <string>

#include "shell/window.h"

namespace vk::shell {

// Told on the main thread of every page load that failed.
void set_gtk_load_failure_observer(std::function<void(const Webview&, const std::string& url)> observer);
// Told on the main thread of every navigation a web view's pages or the application started (in
// any frame), once the back end has decided it, and whether it let it go ahead.
void set_gtk_navigation_observer(std::function<void(const Webview&, const std::string& url, bool allowed)> observer);
// Told on the main thread of every key a page's bridge announced and its web view took, with the
// URL of the document it belongs to: a test may replay a key elsewhere to see it refused.
void set_gtk_bridge_key_observer(
    std::function<void(const Webview&, const std::string& url, const std::string& key)> observer);
// Told on the main thread of each document a web view's main frame commits, before any message of
// that document is handled.
void set_gtk_commit_observer(std::function<void(Webview& webview, const std::string& url)> observer);
// Hands `text` to the web view's script message handler as a message its page posted, without an
// answer: a test's stand-in for a message that arrives late, such as one of a page that has left.
// Main thread only.
void post_gtk_page_message(Webview& webview, const std::string& text);
// For tests against a local TLS server: pages whose certificate this authority (PEM) signed are
// trusted for their host. Web views made before the call are not affected.
void set_gtk_test_trust_anchor(std::string pem);

}  // namespace vk::shell
