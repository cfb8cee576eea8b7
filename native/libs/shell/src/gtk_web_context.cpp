#include "gtk_web_context.h"
#include "shell/gtk_testing.h"

#include <mutex>
#include <string>

namespace vk::shell {
namespace {

std::mutex anchor_mutex;
std::string anchor_pem;

std::string test_trust_anchor() {
  std::lock_guard lock(anchor_mutex);
  return anchor_pem;
}

}  // namespace

void set_gtk_test_trust_anchor(std::string pem) {
  std::lock_guard lock(anchor_mutex);
  anchor_pem = std::move(pem);
}

bool has_test_trust_anchor() { return !test_trust_anchor().empty(); }

gboolean trust_test_certificate(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                                GTlsCertificateFlags, gpointer) {
  const std::string pem = test_trust_anchor();
  if (pem.empty() || !certificate || !failing_uri) return FALSE;
  GTlsCertificate* anchor = g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr);
  if (!anchor) return FALSE;
  const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, nullptr, anchor);
  g_object_unref(anchor);
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const bool trusted = problems == 0 && host != nullptr;
  if (trusted) webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host);
  if (uri) g_uri_unref(uri);
  if (!trusted) return FALSE;
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

void warm_up_web_engine() {
  // Not an ephemeral one, which would start a network process at once. Left unused, this one
  // starts no process and writes nothing.
  g_object_unref(webkit_web_context_new());
}

WebKitWebContext* new_web_context(const std::optional<WebsiteDataDirs>& dirs) {
  // Without folders of its own, WebKit would create its default ones under the user's umask,
  // readable by others; with none that can be made private it keeps pages' data in memory.
  WebKitWebsiteDataManager* manager = dirs ? webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(),
                                                                             "base-cache-directory",
                                                                             dirs->cache.c_str(), nullptr)
                                           : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace vk::shell
