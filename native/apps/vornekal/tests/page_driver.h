#pragma once
// Drives the pages of the real application from a thread of the test while the GTK loop runs on
// the main thread: scripts run in a web view chosen by its address, polls with a deadline that
// fail saying what they waited for, the frontend's way of calling commands, and what a person
// sees and does on the main page: texts, buttons by their names, clicks and keys.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gtk_probe.h"
#include "runtime/process.h"
#include "runtime/runtime.h"
#include "shell/app.h"

namespace vk::app::testing {

// Runs a program to its end (the X tools, GStreamer's) and gives its standard output; empty when
// it failed.
inline std::string program_output(const std::vector<std::string>& argv) {
  // xclip, for one, waits on whichever program owns the clipboard.
  constexpr auto kLimit = std::chrono::seconds(60);
  auto out = runtime::run(runtime::Command{.argv = argv}, kLimit);
  if (!out && out.error().kind() == runtime::Error::Kind::TimedOut)
    ADD_FAILURE() << argv.front() << " did not end within " << kLimit.count() << " s";
  return out && out->status.success() ? out->out : std::string();
}

// Helpers the scripts of `PageDriver::page` and `shows` use to find what a person sees: buttons
// and fields by their text, elements by test id.
inline constexpr const char* kPageHelpers = R"js(
  const shown = (element) => !!element && element.getClientRects().length > 0;
  const label = (element) => (element.getAttribute('aria-label') ?? element.textContent ?? '').trim();
  // In the open dialog when there is one: what is behind it cannot be clicked.
  const scope = () => [...document.querySelectorAll('[role=dialog]')].filter(shown).pop() ?? document;
  const button = (name) =>
    [...scope().querySelectorAll('button, [role=button]')].find((b) => shown(b) && label(b) === name);
  const field = (name) => {
    const byLabel = [...document.querySelectorAll('label')].find((l) => l.textContent.replace('*', '').trim() === name);
    const control = byLabel?.htmlFor ? document.getElementById(byLabel.htmlFor) : null;
    return control ?? document.querySelector(`[aria-label="${name}"]`);
  };
  const testId = (id) => document.querySelector(`[data-testid="${id}"]`);
  // The innermost shown element whose whole text is `text`, in the open dialog when there is one.
  const byText = (text) => [...scope().querySelectorAll('*')].filter((e) => shown(e) && e.textContent.trim() === text).pop();
  // The check box or radio button of the choice labelled `text`.
  const choice = (text) =>
    [...document.querySelectorAll('#choice-answer label')].find((l) => l.innerText.trim() === text)?.querySelector('input');
  const hasText = (text) => document.body.innerText.includes(text);
)js";

// The web view of the main window whose page URI contains `marker` ("app://" for the main page).
inline WebKitWebView* view_showing(const std::string& marker) {
  GtkWindow* window = main_window();
  if (!window) return nullptr;
  return find_web_view(GTK_WIDGET(window), [&](WebKitWebView* view) {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string(uri).find(marker) != std::string::npos;
  });
}

// Input as the window system delivers it: key and pointer events handed to GTK's event loop for
// the main window's web view, which takes them as it takes a person's. Main thread only.
class InputEvents {
 public:
  // Points are in the page's CSS pixels, which are the web view's own at zoom 1.
  static void move_to(WebKitWebView* view, double x, double y, GdkModifierType held = GdkModifierType(0)) {
    GdkEvent* event = pointer_event(view, GDK_MOTION_NOTIFY, x, y);
    event->motion.state = held;
    dispatch(event);
  }

  static void press(WebKitWebView* view, double x, double y, bool down) {
    GdkEvent* event = pointer_event(view, down ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE, x, y);
    event->button.button = 1;
    event->button.state = down ? GdkModifierType(0) : GDK_BUTTON1_MASK;
    dispatch(event);
  }

  // The window gets the keyboard focus, as a window manager gives it to the window a person uses
  // (there is none under a bare X server); the web view takes the window's keys.
  static void focus_window(WebKitWebView* view) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!gtk_window_is_active(GTK_WINDOW(toplevel))) {
      GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
      event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
      event->focus_change.in = TRUE;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      dispatch(event);
    }
    if (!gtk_widget_has_focus(GTK_WIDGET(view))) gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  // One key of `keyval` pressed and released with `modifiers` held.
  static void key(WebKitWebView* view, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)))));
      event->key.keyval = keyval;
      event->key.state = modifiers;
      event->key.time = now();
      GdkKeymapKey* keys = nullptr;
      gint count = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                            &count) &&
          count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      dispatch(event);
    }
  }

 private:
  static guint32 now() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

  static GdkEvent* pointer_event(WebKitWebView* view, GdkEventType type, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!gtk_widget_get_has_window(widget)) {
      GtkAllocation allocation;
      gtk_widget_get_allocation(widget, &allocation);
      x += allocation.x;
      y += allocation.y;
    }
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion = {.type = type,
                       .window = GDK_WINDOW(g_object_ref(window)),
                       .time = now(),
                       .x = x,
                       .y = y,
                       .x_root = double(root_x),
                       .y_root = double(root_y)};
    } else {
      event->button = {.type = type,
                       .window = GDK_WINDOW(g_object_ref(window)),
                       .time = now(),
                       .x = x,
                       .y = y,
                       .x_root = double(root_x),
                       .y_root = double(root_y)};
    }
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    return event;
  }

  static void dispatch(GdkEvent* event) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
};

class PageDriver {
 public:
  explicit PageDriver(std::shared_ptr<shell::App> app, std::chrono::milliseconds deadline = std::chrono::seconds(30))
      : app_(std::move(app)), deadline_(deadline) {}

  // Runs an async function body in the page showing `marker` and gives its result as JSON text
  // (or "no page"/"failed: ..." when it could not run).
  std::string run(const std::string& marker, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    auto started = app_->run_on_main_thread([promise, marker, body] {
      WebKitWebView* view = view_showing(marker);
      if (!view) return promise->set_value("no page");
      call_in_page(view, "return JSON.stringify(await (async () => {" + body + "})());",
                   [promise](std::string answer) { promise->set_value(std::move(answer)); });
    });
    if (!started) return "failed: the event loop has ended";
    if (future.wait_for(deadline_) != std::future_status::ready) return "failed: no answer from the page";
    return future.get();
  }

  // Polls `body` in the page until it gives `expected`; false (and the last value) at the deadline.
  ::testing::AssertionResult until(const std::string& marker, const std::string& body, const std::string& expected) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + deadline_;
    while (std::chrono::steady_clock::now() < end) {
      last = run(marker, body);
      if (last == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "waited for `" << body << "` to give " << expected << ", last " << last;
  }

  ::testing::AssertionResult until(const std::function<bool()>& done, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + deadline_;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "waited for " << what;
  }

  // Waits until the main page runs the script bridge.
  ::testing::AssertionResult bridge_loaded() { return until("app://", "return typeof __VK_BRIDGE__;", "\"object\""); }

  // Hands the frontend's end-to-end build its test hooks (a state to start from, the backend's
  // address) before it reads them.
  void set_test_hooks(const shell::Json& hooks) {
    run("app://", fmt::format("globalThis.__VK_TEST_HOOKS__ = {}; return 0;", hooks.dump()));
  }

  // Runs `body` in the main page with the page helpers.
  std::string page(const std::string& body) { return run("app://", std::string(kPageHelpers) + body); }

  // Waits until `condition` (a script expression over the page helpers) holds in the main page.
  ::testing::AssertionResult shows(const std::string& condition) {
    if (until("app://", std::string(kPageHelpers) + "return !!(" + condition + ");", "true"))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited for the page to show " << condition;
  }

  // Clicks with the pointer on `element` (a script expression) as a person would: at its middle,
  // once it is shown, enabled and still (no transition runs), and nothing else covers it there.
  ::testing::AssertionResult click_on(const std::string& element) {
    const std::string where = fmt::format(R"js(
      const element = {};
      if (!shown(element) || element.disabled) return 'not shown';
      if (document.getAnimations().some((animation) => animation instanceof CSSTransition)) return 'moving';
      element.scrollIntoView({{ block: 'nearest', inline: 'nearest' }});
      const box = element.getBoundingClientRect();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      const hit = document.elementFromPoint(x, y);
      return element.contains(hit) ? [x, y] : 'covered by ' + hit?.outerHTML.slice(0, 120);)js",
                                          element);
    // The same point twice in a row: a page that scrolls a new screen into place after showing it
    // would otherwise take the click somewhere else.
    std::string last, before;
    const auto end = std::chrono::steady_clock::now() + deadline_;
    while (std::chrono::steady_clock::now() < end) {
      before = std::exchange(last, page(where));
      if (last.starts_with("[") && last == before) {
        const shell::Json point = shell::Json::parse(last);
        return click_at(point[0].get<double>(), point[1].get<double>());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << "waited to click " << element << ", last " << last;
  }

  // Clicks the shown button named `name` once it is there and enabled.
  ::testing::AssertionResult click(const std::string& name) {
    return click_on(fmt::format("button({})", shell::Json(name).dump()));
  }

  // Saves what the main window shows as `file`.
  void screenshot_to(const std::filesystem::path& file) {
    app_->run_on_main_thread_wait([file] { take_screenshot(main_window(), file); });
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  // Calls a command from the main page as the frontend does: "ok" or "error: <text>".
  std::string command(const std::string& name, const shell::Json& args) {
    const auto answer = run(
        "app://",
        fmt::format("try {{ await __VK_BRIDGE__.invoke({}, {}); return 'ok'; }} catch (e) {{ return 'error: ' + e; }}",
                    shell::Json(name).dump(), args.dump()));
    return answer.starts_with("\"") ? shell::Json::parse(answer).get<std::string>() : answer;
  }

  // Opens a child web view from the main page as the frontend does, whose load events the page
  // collects under its label: "ok" or "error: <text>".
  std::string open(const std::string& label, const std::string& url, const std::string& restriction, bool copy = false,
                   bool download = false, const std::string& mode = "FullScreen", std::uint32_t top = 0) {
    const shell::Json payload{{"label", label},
                              {"url", url},
                              {"displayMode", mode},
                              {"navigationRestriction", restriction},
                              {"top", top},
                              {"allowTextCopy", copy},
                              {"allowContentDownload", download}};
    const auto answer = run(
        "app://",
        fmt::format("const all = (globalThis.__vkEvents = globalThis.__vkEvents || {{}});"
                    "const events = (all[{0}] = all[{0}] || []);"
                    "try {{ await __VK_BRIDGE__.invoke('open_webview', {{ onEvent: new __VK_BRIDGE__.Channel((m) => "
                    "events.push(m.event)), payload: {1} }}); return 'ok'; }} catch (e) {{ return 'error: ' + e; }}",
                    shell::Json(label).dump(), payload.dump()));
    return answer.starts_with("\"") ? shell::Json::parse(answer).get<std::string>() : answer;
  }

  // Waits until the child web view `label` has sent the load events `expected`.
  ::testing::AssertionResult events(const std::string& label, const std::vector<std::string>& expected) {
    return until("app://", fmt::format("return (globalThis.__vkEvents ?? {{}})[{}] ?? [];", shell::Json(label).dump()),
                 shell::Json(expected).dump());
  }

  // A person's click at (x, y) of the main page: the pointer moves there, presses and lets go.
  ::testing::AssertionResult click_at(double x, double y) {
    return with_view([&](WebKitWebView* view) {
      InputEvents::move_to(view, x, y);
      InputEvents::press(view, x, y, true);
      InputEvents::press(view, x, y, false);
    });
  }

  // A press at the first point, the pointer moved through the others with the button held, and
  // let go at the last: a stroke of a pen.
  ::testing::AssertionResult drag(const std::vector<std::pair<double, double>>& points) {
    return with_view([&](WebKitWebView* view) {
      InputEvents::move_to(view, points.front().first, points.front().second);
      InputEvents::press(view, points.front().first, points.front().second, true);
      for (const auto& [x, y] : points) InputEvents::move_to(view, x, y, GDK_BUTTON1_MASK);
      InputEvents::press(view, points.back().first, points.back().second, false);
    });
  }

  // Keys to the focused element of the main page: one named key (a GDK key value) ...
  ::testing::AssertionResult key(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    return with_view([&](WebKitWebView* view) { InputEvents::key(view, keyval, modifiers); });
  }

  // ... or a text, one key per character.
  ::testing::AssertionResult type_keys(const std::string& text) {
    return with_view([&](WebKitWebView* view) {
      for (const char32_t character : utf32(text)) InputEvents::key(view, gdk_unicode_to_keyval(character));
    });
  }

  const std::shared_ptr<shell::App>& app() const { return app_; }

  template <class F>
  auto on_main(F fn) {
    return app_->run_on_main_thread_wait(std::move(fn));
  }

 protected:
  ::testing::AssertionResult with_view(const std::function<void(WebKitWebView*)>& input) {
    const auto found = on_main([&] {
      WebKitWebView* view = view_showing("app://");
      if (!view) return false;
      InputEvents::focus_window(view);
      input(view);
      return true;
    });
    if (found && *found) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no main page to send input to";
  }

  static std::u32string utf32(const std::string& text) {
    glong length = 0;
    gunichar* characters = g_utf8_to_ucs4_fast(text.c_str(), -1, &length);
    std::u32string result(reinterpret_cast<const char32_t*>(characters), static_cast<std::size_t>(length));
    g_free(characters);
    return result;
  }

  std::shared_ptr<shell::App> app_;
  std::chrono::milliseconds deadline_;
};

}  // namespace vk::app::testing
