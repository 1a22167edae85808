// App, window and system commands.
#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/desktop.hpp"
#include "app/lib.hpp"
#include "app/links.hpp"
#include "app/shell_gtk.hpp"
#include "awareness/meeting_watcher_ax.hpp"
#include "awareness/mute_guard.hpp"
#include "app/updater.hpp"
#include "platform/paths.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tq::commands {

// The lambdas capture nothing and take what they need from Ctx and Args. An argument key is
// written twice, in the spec and in the body, and both must match: an unlisted key is not checked,
// and reading it can throw.
void register_app_commands(Registry& r) {
  r.add({"menu_bar_close_now", Mode::sync, {}, [](Ctx&, const Args&) {
           app::desktop::hide_main_window();
           return Outcome::resolve(nullptr);
         }});
  // The marker is written before quitting, so the acknowledgement is stored before the process is
  // told to end. A failed write is ignored: the user's choice to quit or hide still goes through.
  r.add({"menu_bar_education_ack", Mode::sync, {boolean("quit")}, [](Ctx&, const Args& a) {
           auto data = paths::data_dir();
           if (!data.empty() && paths::ensure_dir(data).ok())
             (void)fs::write_file_atomic(data / app::desktop::kEducatedMarker, "1");
           if (a.boolean("quit")) app::desktop::quit_now(0);
           app::desktop::hide_main_window();
           return Outcome::resolve(nullptr);
         }});
  // A failed query is answered as false, so the front end gets a boolean and never a rejection.
  r.add({"autostart_is_enabled", Mode::sync, {}, [](Ctx&, const Args&) {
           auto on = app::autostart::is_enabled();
           return Outcome::resolve(on.ok() && on.value());
         }});
  // Unlike the query above, a failure here is reported as a rejection.
  r.add({"autostart_set", Mode::sync, {boolean("enabled")}, [](Ctx&, const Args& a) {
           return from(app::autostart::set_enabled(a.boolean("enabled")));
         }});
  r.add({"relaunch_app", Mode::sync, {}, [](Ctx&, const Args&) {
           return from(updater::relaunch_process());
         }});
  // Decoding has only established that `url` is text; an error from open_external becomes the
  // rejection.
  r.add({"open_external", Mode::sync, {text("url")}, [](Ctx&, const Args& a) {
           return from(app::links::open_external(a.text("url")));
         }});
  // Bus calls wait for their answer: off the main thread, so a slow file manager or bus
  // holds up nothing else.
  r.add({"reveal_in_finder", Mode::async, {text("path")}, [](Ctx&, const Args& a) {
           return from(app::links::reveal_in_file_manager(a.text("path")));
         }});
  r.add({"disk_free_bytes", Mode::sync, {}, [](Ctx&, const Args&) {
           // The folder is created first so that there is a path to measure on a first run; a
           // failure to create it is ignored.
           auto data = paths::data_dir();
           (void)paths::ensure_dir(data);
           return Outcome::resolve(paths::free_bytes(data));
         }});
  // These ask the session bus, so they run as tasks, never on the main thread.
  r.add({"watcher_ax_trusted", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(meeting_watcher::ax::is_process_trusted(*c.app.accessibility()));
         }});
  // The accessibility handle is dereferenced unchecked here and in its two neighbours, so it must
  // exist before these commands can run.
  r.add({"watcher_ax_prompt", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(meeting_watcher::ax::prompt_process_trust(*c.app.accessibility()));
         }});
  r.add({"watcher_open_accessibility_settings", Mode::async, {}, [](Ctx& c, const Args&) {
           return from(meeting_watcher::watcher_open_accessibility_settings(*c.app.accessibility()));
         }});
  r.add({"mute_guard_notification_state", Mode::async, {},
         [](Ctx&, const Args&) { return Outcome::resolve(mute_guard::notification_permission()); }});
  r.add({"mute_guard_request_notification", Mode::async, {},
         [](Ctx&, const Args&) { return Outcome::resolve(mute_guard::mute_guard_request_notification()); }});
  // Runs on the main thread, unlike the two notification commands above, so the call must return
  // quickly.
  r.add({"mute_guard_open_notification_settings", Mode::sync, {},
         [](Ctx&, const Args&) { return from(mute_guard::mute_guard_open_notification_settings()); }});
}

}  // namespace tq::commands
