#pragma once
// The camera and microphone of the GTK back end's web views: WebKit's media-stream support and
// its answer to the pages' permission requests.

#include <webkit2/webkit2.h>

namespace vk::shell {

// Lets pages of the web view reach the camera and microphone (getUserMedia), subject to
// answer_permission_request.
void enable_media_stream(WebKitWebView* view);

// Answers a page's permission request: camera or microphone only when `may_capture`
// (may_capture_media); every other request (screen capture, geolocation, notifications, ...)
// is refused.
void answer_permission_request(WebKitPermissionRequest* request, bool may_capture);

}  // namespace vk::shell
