#include "gtk_media.h"

namespace vk::shell {

void enable_media_stream(WebKitWebView* view) {
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
}

void answer_permission_request(WebKitPermissionRequest* request, bool may_capture) {
  bool allowed = false;
  // A page asks for the camera, the microphone or the screen; a request for the screen carries
  // neither of the others (even one for the screen's sound), so this check alone keeps it out.
  if (may_capture && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
    allowed = !webkit_user_media_permission_is_for_display_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

}  // namespace vk::shell
