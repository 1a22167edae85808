/*
 * Keeps the one main window pointer and carries out what hiding, showing and closing mean for it.
 * A close request hides the window at once when the notice was answered or the page does not
 * listen; otherwise the page is asked while a timer runs, and the first to settle decides. Hiding
 * depends on the tray: without one the window is minimized.
 */
#include "app/desktop.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/lib.hpp"
#include "app/tray.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tq::app::desktop {
namespace stdfs = std::filesystem;

namespace {
std::atomic<GtkWidget*> g_main{nullptr};
}

void set_main_window(GtkWidget* w) { g_main = w; }
GtkWidget* main_window() { return g_main; }

void hide_main_window() {
  log("[window] ", "hide_main_window called");
  GtkWidget* w = g_main.load();
  if (!w) return;
  // Hiding the only window also takes it off the taskbar: only a tray brings it back.
  if (tray::retro_indicator_ready()) {
    gtk_widget_hide(w);
  } else {
    log("[window] ", "no tray to bring the window back from; minimizing it instead");
    gtk_window_iconify(GTK_WINDOW(w));
  }
}

void show_main_window() {
  GtkWidget* w = g_main.load();
  if (!w) return;
  // The window may be hidden, minimized or behind others, so it is shown, restored and then
  // raised, in that order.
  gtk_widget_show(w);
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_window_present(GTK_WINDOW(w));
}

bool main_window_in_front() {
  GtkWidget* w = g_main.load();
  if (!w) return false;
  return gtk_widget_get_visible(w) && gtk_window_is_active(GTK_WINDOW(w));
}

bool menu_bar_educated() {
  stdfs::path data = paths::data_dir();
  // Without a data folder there is no place for the marker, so closing hides the window without
  // asking.
  if (data.empty()) return true;
  std::error_code ec;
  return stdfs::exists(data / kEducatedMarker, ec);
}

void on_close_requested(App& app, const AskPage& ask) {
  bool educated = menu_bar_educated();
  log("[window] ", "CloseRequested (educated={})", educated);
  if (educated) {
    hide_main_window();
    return;
  }
  if (!ask || !app.page_listeners().any(kFirstCloseEvent)) {
    log("[close] ", "the page does not listen for {}; closing", kFirstCloseEvent);
    hide_main_window();
    return;
  }
  // The question or the time-out, whichever comes first; both run on the main thread.
  auto settled = std::make_shared<bool>(false);
  auto give_up = [settled](const char* why) {
    // The timer is not cancelled when the page answers; it still fires and ends here.
    if (*settled) return;
    *settled = true;
    log("[close] ", "first-close {}; hiding", why);
    hide_main_window();
  };
  // GLib takes a plain pointer, so the callback lives on the heap and the destroy notify frees it
  // when the source goes.
  auto* timer = new std::function<void()>([give_up] { give_up("not taken by the page in time"); });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageAnswerMs,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      timer, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  ask([settled, give_up](bool taken) {
    if (!taken) return give_up("emit failed");
    *settled = true;  // the page asks the user and answers through the education commands
  });
}

// _exit runs no exit handlers and flushes no stdio buffers, so both streams are flushed by hand
// first.
void quit_now(int code) {
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(code);
}

void request_menu_check(App& app) {
  show_main_window();
  app.events().emit("updater://menu-check", nullptr);
}

}  // namespace tq::app::desktop
