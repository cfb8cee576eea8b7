#pragma once
// What the GUI tests look at in the real application's windows: its main window, the web views
// inside it, and screenshots.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_constants.h"

namespace vk::app::testing {

// The first web view inside `widget` that `match` accepts (any, without `match`).
inline WebKitWebView* find_web_view(GtkWidget* widget, const std::function<bool(WebKitWebView*)>& match = {}) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return !match || match(WEBKIT_WEB_VIEW(widget)) ? WEBKIT_WEB_VIEW(widget) : nullptr;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next)
    found = find_web_view(GTK_WIDGET(child->data), match);
  g_list_free(children);
  return found;
}

// Calls the async function `body` in the page `view` shows and hands `done` its result as text, or
// a text that begins with "failed: ". WebKit answers a call whose page is replaced before it
// answers only once the page that left is collected (the call's promise stays behind with it), on
// a busy machine minutes later; so the next page's commit, the end of the web process and the
// view's destruction each answer it instead. Main thread only; `done` runs once.
inline void call_in_page(WebKitWebView* view, const std::string& body, std::function<void(std::string)> done) {
  struct Call {
    WebKitWebView* view;
    std::function<void(std::string)> done;
    std::vector<gulong> handlers;
    void finish(std::string text) {
      if (!done) return;
      for (const gulong handler : std::exchange(handlers, {})) g_signal_handler_disconnect(view, handler);
      std::exchange(done, nullptr)(std::move(text));
    }
  };
  auto call = std::make_shared<Call>(Call{view, std::move(done), {}});
  const auto on = [&](const char* signal, GCallback callback) {
    call->handlers.push_back(g_signal_connect_data(
        view, signal, callback, new std::shared_ptr<Call>(call),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Call>*>(data); }, GConnectFlags(0)));
  };
  on("load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
       if (event == WEBKIT_LOAD_COMMITTED)
         (*static_cast<std::shared_ptr<Call>*>(data))->finish("failed: the page was replaced before it answered");
     }));
  on("web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
       (*static_cast<std::shared_ptr<Call>*>(data))->finish("failed: the web process ended");
     }));
  on("destroy", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
       (*static_cast<std::shared_ptr<Call>*>(data))->finish("failed: the web view was closed");
     }));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                                &error);
        if (!value) {
          (*call)->finish(std::string("failed: ") + (error ? error->message : "?"));
          g_clear_error(&error);
          return;
        }
        gchar* text = jsc_value_to_string(value);
        (*call)->finish(text ? text : "");
        g_free(text);
        g_object_unref(value);
      },
      new std::shared_ptr<Call>(call));
}

// The toplevel window titled APP_NAME.
inline GtkWindow* main_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item && !found; item = item->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (title && constants::APP_NAME() == title) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// Saves what the window shows as a PNG file; `gdk` may be another program's window.
inline void take_screenshot(GdkWindow* gdk, const std::filesystem::path& file) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!shot) return;
  gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

inline void take_screenshot(GtkWindow* window, const std::filesystem::path& file) {
  take_screenshot(gtk_widget_get_window(GTK_WIDGET(window)), file);
}

// The folder screenshots go to: the test output directory ctest names, or the current one.
inline std::filesystem::path screenshot_dir() {
  const char* output = std::getenv("VK_TEST_OUTPUT_DIR");
  const std::filesystem::path dir(output ? output : ".");
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vk::app::testing
