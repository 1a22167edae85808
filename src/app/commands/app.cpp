// App, window and system commands.
#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/desktop.hpp"
#include "app/links.hpp"
#include "app/shell_gtk.hpp"
#include "app/updater.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tq::commands {

void register_app_commands(Registry& r) {
  r.add({"menu_bar_close_now", Mode::sync, {}, [](Ctx&, const Args&) {
           app::desktop::hide_main_window();
           return Outcome::resolve(nullptr);
         }});
  r.add({"menu_bar_education_ack", Mode::sync, {boolean("quit")}, [](Ctx&, const Args& a) {
           auto data = paths::data_dir();
           if (!data.empty() && paths::ensure_dir(data).ok())
             (void)fs::write_file_atomic(data / app::desktop::kEducatedMarker, "1");
           if (a.boolean("quit")) app::desktop::quit_now(0);
           app::desktop::hide_main_window();
           return Outcome::resolve(nullptr);
         }});
  r.add({"autostart_is_enabled", Mode::sync, {}, [](Ctx&, const Args&) {
           auto on = app::autostart::is_enabled();
           return Outcome::resolve(on.ok() && on.value());
         }});
  r.add({"autostart_set", Mode::sync, {boolean("enabled")}, [](Ctx&, const Args& a) {
           return from(app::autostart::set_enabled(a.boolean("enabled")));
         }});
  r.add({"relaunch_app", Mode::sync, {}, [](Ctx&, const Args&) {
           return from(updater::relaunch_process());
         }});
  r.add({"open_external", Mode::sync, {text("url")}, [](Ctx&, const Args& a) {
           return from(app::links::open_external(a.text("url")));
         }});
  // Bus calls wait for their answer: off the main thread, so a slow file manager or bus
  // holds up nothing else.
  r.add({"reveal_in_finder", Mode::async, {text("path")}, [](Ctx&, const Args& a) {
           return from(app::links::reveal_in_file_manager(a.text("path")));
         }});
  r.add({"disk_free_bytes", Mode::sync, {}, [](Ctx&, const Args&) {
           auto data = paths::data_dir();
           (void)paths::ensure_dir(data);
           return Outcome::resolve(paths::free_bytes(data));
         }});
  // Reading other windows needs no trust grant on this desktop, so there is nothing to ask
  // for and no settings pane to open.
  r.add({"watcher_ax_trusted", Mode::sync, {}, [](Ctx&, const Args&) { return Outcome::resolve(true); }});
  r.add({"watcher_ax_prompt", Mode::sync, {}, [](Ctx&, const Args&) { return Outcome::resolve(true); }});
  r.add({"watcher_open_accessibility_settings", Mode::sync, {}, [](Ctx&, const Args&) {
           log("[watcher] ", "no accessibility permission exists on this desktop; nothing to open");
           return Outcome::resolve(nullptr);
         }});
  r.add({"mute_guard_notification_state", Mode::async, {},
         [](Ctx&, const Args&) { return Outcome::resolve(app::shell_gtk::notification_state()); }});
  r.add({"mute_guard_request_notification", Mode::async, {},
         [](Ctx&, const Args&) { return Outcome::resolve(app::shell_gtk::notification_state()); }});
  r.add({"mute_guard_open_notification_settings", Mode::sync, {}, [](Ctx&, const Args&) {
           log("[mute_guard] ", "notifications need no permission on this desktop; nothing to open");
           return Outcome::resolve(nullptr);
         }});
}

}  // namespace tq::commands
