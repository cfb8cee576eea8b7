// The GTK back end's web context: requests on the application's asset scheme and the downloads
// of its pages.

#include "gtk_backend.h"

namespace vk::shell {

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  g_object_ref(request);
  self->host_->serve(path ? path : "/", [self, request](std::optional<Asset> asset) {
    auto finish = [self, request, asset = std::move(asset)]() mutable {
      if (!self->context_) {
        // Answered after the engine has gone: no page reads it any more.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the application has ended");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      } else if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                    webkit_uri_scheme_request_get_path(request));
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      } else {
        auto size = static_cast<gint64>(asset->bytes.size());
        // The engine reads the body from the decoded buffer itself, which it frees when done.
        auto* body = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
      }
      g_object_unref(request);
    };
    // A file made ready before the engine asked for it comes back at once, on this thread: the
    // engine reads it without waiting for the loop's next turn, which may be a frame's drawing.
    // Every request is finished and let go of on the main thread, also after the loop's end.
    self->release_on_main_thread(std::move(finish));
  });
}

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto webview = self->find(webkit_download_get_web_view(download));
  if (!webview || !webview->config().on_download) return;
  // Heap-held for the download's signals; freed with the download.
  auto* owner = new std::weak_ptr<GtkWebview>(webview);
  g_object_set_data_full(G_OBJECT(download), "vk-webview", owner,
                         [](gpointer p) { delete static_cast<std::weak_ptr<GtkWebview>*>(p); });
  g_signal_connect(
      download, "decide-destination", G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer) -> gboolean {
        auto* owner = static_cast<std::weak_ptr<GtkWebview>*>(g_object_get_data(G_OBJECT(download), "vk-webview"));
        auto webview = owner->lock();
        const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        gchar* name = g_path_get_basename(suggested ? suggested : "download");
        gchar* path = g_build_filename(dir ? dir : g_get_home_dir(), name, nullptr);
        std::string destination = path;
        g_free(name);
        g_free(path);
        std::string url = webkit_uri_request_get_uri(webkit_download_get_request(download));
        if (!webview || !webview->config().on_download({DownloadEvent::Kind::Requested, url, destination})) {
          webkit_download_cancel(download);
          return TRUE;
        }
        webkit_download_set_destination(download, destination.c_str());
        return TRUE;
      }),
      nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(download), "vk-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(
      download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
        auto* owner = static_cast<std::weak_ptr<GtkWebview>*>(g_object_get_data(G_OBJECT(download), "vk-webview"));
        auto webview = owner->lock();
        if (!webview) return;
        const gchar* destination = webkit_download_get_destination(download);
        bool failed = g_object_get_data(G_OBJECT(download), "vk-failed") != nullptr;
        webview->config().on_download({DownloadEvent::Kind::Finished,
                                       webkit_uri_request_get_uri(webkit_download_get_request(download)),
                                       destination ? destination : "", !failed});
      }),
      nullptr);
}

}  // namespace vk::shell
