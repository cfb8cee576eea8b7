#include "gtk_web_context.h"

namespace vk::shell {

WebKitWebContext* new_web_context(const std::optional<WebsiteDataDirs>& dirs) {
  // Without folders of its own, WebKit would create its default ones under the user's umask,
  // readable by others; with none that can be made private it keeps pages' data in memory.
  WebKitWebsiteDataManager* manager =
      dirs ? webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(), "base-cache-directory",
                                             dirs->cache.c_str(), nullptr)
           : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace vk::shell
