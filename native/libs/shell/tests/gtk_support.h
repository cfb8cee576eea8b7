#pragma once
// Runs a GTK application until what a test waits for holds, within a generous deadline.

#include <glib.h>

#include <chrono>
#include <expected>
#include <functional>

#include "shell/app.h"

namespace vk::shell::testing {

// Runs `app` until `done` holds, asked every 50 ms, or 30 s have passed (a generous deadline); then
// ends it.
inline std::expected<int, Error> run_until(App& app, std::function<bool()> done) {
  struct Watch {
    App* app;
    std::function<bool()> done;
    std::chrono::steady_clock::time_point end;
  };
  Watch watch{&app, std::move(done), std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  const guint source = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        if (!watch->done() && std::chrono::steady_clock::now() < watch->end) return G_SOURCE_CONTINUE;
        watch->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &watch);
  auto status = app.run();
  // Still attached when the run ended otherwise; it must not outlive `watch`.
  if (GSource* left = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(left);
  return status;
}

}  // namespace vk::shell::testing
