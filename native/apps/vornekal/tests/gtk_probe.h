#pragma once
// What the GUI tests look at in the real application's windows: its main window, the web views
// inside it, and screenshots.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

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
