#include "gtk_media.h"

namespace vk::shell {

void enable_media_stream(WebKitWebView* view) {
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
}

void answer_permission_request(WebKitPermissionRequest* request, bool may_capture) {
  bool allowed = false;
  if (may_capture && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allowed = !webkit_user_media_permission_is_for_display_device(media) &&
              (webkit_user_media_permission_is_for_audio_device(media) ||
               webkit_user_media_permission_is_for_video_device(media));
  }
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

}  // namespace vk::shell
