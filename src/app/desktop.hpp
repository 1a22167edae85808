#pragma once
// The main window outside the web view: hiding and showing it, what closing it does, and
// the app menu's and tray's shared actions. Window calls run on the main thread; with no
// window (the loopback transport) they do nothing.
#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace tq::app {
class App;
}

namespace tq::app::desktop {

inline constexpr const char* kEducatedMarker = ".menu_bar_educated";
inline constexpr const char* kFirstCloseEvent = "app://first-close";
// How long a close waits for the page to take the first-close question.
inline constexpr int kPageAnswerMs = 1000;

void set_main_window(GtkWidget* w);
// The main window; null with none. Main thread.
GtkWidget* main_window();
// Hides the window where a tray brings it back; with no tray, minimizes it instead, so it
// stays reachable from the taskbar.
void hide_main_window();
void show_main_window();
// Whether the main window is visible and has the focus; false with no window. Main thread.
bool main_window_in_front();
// Whether the user has answered the menu-bar notice (true when the data folder is unknown).
bool menu_bar_educated();

// Delivers an event to the page and says, on the main thread, whether the page took it.
using PageAnswer = std::function<void(bool taken)>;
using AskPage = std::function<void(PageAnswer)>;
// What a close request of the main window does: hide it, or ask the page first. When no
// page listener waits for the question, or the page does not take it within kPageAnswerMs,
// the window closes as it does once the user has answered. Main thread.
void on_close_requested(App& app, const AskPage& ask);

// Ends the process at once, stopping nothing.
[[noreturn]] void quit_now(int code);
// Shows the window and tells the front end to run a manual update check.
void request_menu_check(App& app);

}  // namespace tq::app::desktop
