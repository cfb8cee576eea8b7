#pragma once
// The GTK back end's web context: where WebKit keeps website data and its cache, and the
// certificate authority that tests add to what it trusts.

#include <webkit2/webkit2.h>

#include <optional>

#include "shell/backend.h"

namespace vk::shell {

// WebKit's process-wide start (its script engine, the display's GL set-up, a fifth of a second
// here), done by a web context made and dropped at once. Calling it while other start-up work
// runs elsewhere leaves the application's own context, made once the application is known,
// with almost nothing to do.
void warm_up_web_engine();

// A web context whose website data and cache live in `dirs`, or, without them, in memory only.
WebKitWebContext* new_web_context(const std::optional<WebsiteDataDirs>& dirs);

// Whether tests have set a trust anchor (set_gtk_test_trust_anchor).
bool has_test_trust_anchor();
// The web view's handler of a page load refused for its certificate: a certificate that the
// tests' anchor signed is trusted for its host from now on and the page is loaded again (true);
// any other stays refused (false), and the load fails.
gboolean trust_test_certificate(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags errors, gpointer);

}  // namespace vk::shell
