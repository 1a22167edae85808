#pragma once
// The desktop side of the application outside the web view: the main window's hiding and
// showing, launch at login (an XDG autostart entry), links, revealing files, free space,
// and the app menu's and tray's shared actions. Window calls run on the main thread; with
// no window (the loopback transport) they do nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tq::app {
class App;
}

namespace tq::app::desktop {

inline constexpr const char* kEducatedMarker = ".menu_bar_educated";
inline constexpr const char* kFirstCloseEvent = "app://first-close";

void set_main_window(GtkWidget* w);
void hide_main_window();
void show_main_window();
// Whether the main window is visible and has the focus; false with no window. Main thread.
bool main_window_in_front();
// Whether the user has answered the menu-bar notice (true when the data folder is unknown).
bool menu_bar_educated();
// What a close request of the main window does: hide it, or ask the front end first.
void on_close_requested(App& app);
// Ends the process at once, stopping nothing.
[[noreturn]] void quit_now(int code);
// Shows the window and tells the front end to run a manual update check.
void request_menu_check(App& app);

namespace autostart {
// $XDG_CONFIG_HOME/autostart/com.tarnquill.app.desktop
std::filesystem::path entry_path();
// The entry's text for a program path.
std::string entry_text(const std::filesystem::path& program);
Result<bool> is_enabled();
Status set_enabled(bool on);
}  // namespace autostart

// Opens an http or https link in the browser.
Status open_external(std::string_view url);
// The scheme of a URL, lower-cased; an error when the text is not a URL.
Result<std::string> url_scheme(std::string_view url);
// Shows the file selected in the file manager, else opens its folder.
Status reveal_in_file_manager(const std::filesystem::path& p);
// Bytes free for unprivileged users on the data folder's file system.
uint64_t disk_free_bytes();

// The diagnostics upload: only to the configured endpoint, at most 65,536 bytes, 8 s.
struct UploadOptions {
  std::string allowed_url;        // the configured endpoint
  bool allow_plain_http = false;  // tests only
};
std::string configured_diagnostics_url();
Result<bool> send_diagnostic_report(const std::string& url, const Json& payload, const UploadOptions& opts);

}  // namespace tq::app::desktop
