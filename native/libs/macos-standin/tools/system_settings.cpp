// The stand-in's System Settings: a small window for one privacy pane, started by `open`, with a
// switch that grants or withdraws the permission for this user, showing the stored grant. One
// window per pane and state folder: a second start brings the open one forward. Its Close button,
// Escape and SIGTERM close it. With no window manager here to place or close windows, it places
// itself at the screen's right edge (Accessibility at the top, Automation at the bottom), beside
// the application's main window at the top-left rather than over it.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "macos-standin/privacy.h"
#include "macos-standin/tools.h"
#include "runtime/private_dir.h"

namespace {

namespace standin = vk::macos_standin;

// Wide enough for the explanation in two lines, and narrow enough to stay beside a main window of
// 1200 logical units on a screen of 1600.
constexpr int kTextWidthChars = 44;
constexpr int kScreenMargin = 8;

struct Pane {
  standin::Privacy privacy;
  GtkWidget* window = nullptr;
  GtkWidget* toggle = nullptr;
  GtkWidget* problem = nullptr;
  gulong toggled = 0;
};

std::string_view explanation(standin::Privacy privacy) {
  return privacy == standin::Privacy::accessibility
             ? "Allow the applications below to control your computer."
             : "Allow the applications below to control other applications, such as Finder.";
}

// Shows the stored grant without taking it for the person's change.
void show_grant(Pane& pane) {
  g_signal_handler_block(pane.toggle, pane.toggled);
  gtk_switch_set_active(GTK_SWITCH(pane.toggle), standin::is_granted(pane.privacy));
  g_signal_handler_unblock(pane.toggle, pane.toggled);
}

void on_toggled(GObject*, GParamSpec*, gpointer data) {
  auto& pane = *static_cast<Pane*>(data);
  const bool wanted = gtk_switch_get_active(GTK_SWITCH(pane.toggle));
  const auto stored = standin::set_granted(pane.privacy, wanted);
  gtk_label_set_text(GTK_LABEL(pane.problem), stored ? "" : stored.error().c_str());
  show_grant(pane);
}

gboolean present(gpointer data) {
  gtk_window_present(GTK_WINDOW(static_cast<Pane*>(data)->window));
  return G_SOURCE_CONTINUE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Escape closes the window, as the Close button does.
gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  gtk_widget_destroy(window);
  return TRUE;
}

// The top-right corner of the monitor's work area for Accessibility, the bottom-right one for
// Automation, so that the two panes never cover each other either.
void place(Pane& pane) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  GtkRequisition size;
  gtk_widget_get_preferred_size(pane.window, nullptr, &size);
  const int x = area.x + area.width - size.width - kScreenMargin;
  const int y = pane.privacy == standin::Privacy::accessibility ? area.y + kScreenMargin
                                                                : area.y + area.height - size.height - kScreenMargin;
  gtk_window_move(GTK_WINDOW(pane.window), x, y);
}

void build(Pane& pane) {
  const std::string name(standin::privacy_name(pane.privacy));
  pane.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(pane.window), ("System Settings: " + name).c_str());
  gtk_window_set_resizable(GTK_WINDOW(pane.window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(pane.window), 16);
  g_signal_connect(pane.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(pane.window, "key-press-event", G_CALLBACK(on_key), nullptr);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  GtkWidget* heading = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<b>Privacy &amp; Security: %s</b>", name.c_str());
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_widget_set_halign(heading, GTK_ALIGN_START);
  GtkWidget* text = gtk_label_new(std::string(explanation(pane.privacy)).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), kTextWidthChars);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_widget_set_halign(text, GTK_ALIGN_START);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* application = gtk_label_new("Vornekal");
  gtk_widget_set_halign(application, GTK_ALIGN_START);
  gtk_widget_set_hexpand(application, TRUE);
  pane.toggle = gtk_switch_new();
  pane.toggled = g_signal_connect(pane.toggle, "notify::active", G_CALLBACK(on_toggled), &pane);
  show_grant(pane);
  gtk_box_pack_start(GTK_BOX(row), application, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(row), pane.toggle, FALSE, FALSE, 0);

  // The last row: a problem with the stored grant on the left, the Close button in the window's
  // bottom-right corner.
  GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  pane.problem = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(pane.problem), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(pane.problem), kTextWidthChars / 2);
  gtk_label_set_xalign(GTK_LABEL(pane.problem), 0);
  GtkWidget* close = gtk_button_new_with_label("Close");
  g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), pane.window);
  gtk_box_pack_start(GTK_BOX(bottom), pane.problem, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(bottom), close, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), bottom, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(pane.window), column);
  // The switch has the keyboard focus, so that the space bar flips it as a click does.
  gtk_window_set_focus(GTK_WINDOW(pane.window), pane.toggle);
  gtk_widget_show_all(column);  // measured for its place before the window shows
  place(pane);
}

// Takes the pane's window lock, held until the process ends; false when another process holds it
// (then that one has been asked to come forward).
bool take_window(const std::filesystem::path& state, standin::Privacy privacy) {
  const auto lock_file = standin::settings_window_lock(state, privacy);
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // without a lock the window still works; it is only not unique
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
  ::close(fd);
  if (const auto holder = standin::settings_window_process(state, privacy)) ::kill(*holder, SIGUSR1);
  return false;
}

// Tells `open` that the window holds its place: it waits for the end of this standard output.
// The standard error goes too, so that whoever reads what `open` printed is not kept waiting.
void report_ready() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  const auto privacy = argc == 2 ? standin::privacy_named(argv[1]) : std::nullopt;
  if (!privacy) {
    std::cerr << "usage: system-settings Accessibility|Automation\n";
    return 2;
  }
  // A second window's call to come forward must not end this process before it listens for it.
  ::signal(SIGUSR1, SIG_IGN);
  const auto state = standin::state_directory();
  if (auto made = vk::runtime::ensure_private_dir(standin::privacy_directory(state)); !made) {
    std::cerr << made.error().to_string() << "\n";
    return 1;
  }
  if (!take_window(state, *privacy)) return 0;
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "system-settings: cannot open the display\n";
    return 1;
  }
  Pane pane{*privacy};
  build(pane);
  g_unix_signal_add(SIGUSR1, present, &pane);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_widget_show_all(pane.window);
  report_ready();
  gtk_main();
  return 0;
}
