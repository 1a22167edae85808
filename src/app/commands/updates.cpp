// Update check and install.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/updater.hpp"
#include "core/netmeter.hpp"
#include "util/log.hpp"

namespace tq::commands {

namespace {
// Registers the update check and install, both using a configuration built afresh from the app
// context on each call. Install also receives hooks: the event sink, a recording test that reads
// the meter when called rather than when registered, and the relaunch.
updater::Config config(const app::App& a) {
  const app::AppContext& c = a.context();
  return updater::config_for(c.updater.endpoints, c.updater.pubkey, c.version_text);
}
}  // namespace

void register_updates(Registry& r) {
  r.add({"updater_check", Mode::async, {}, [](Ctx& c, const Args&) {
           return from(updater::check_command(config(c.app)));
         }});
  r.add({"updater_install", Mode::async, {}, [](Ctx& c, const Args&) {
           updater::InstallHooks hooks;
           hooks.events = &c.app.events();
           // A recording keeps the network meter's session open.
           hooks.recording_active = [] { return netmeter::status().session_active; };
           hooks.relaunch = [] {
             Status st = updater::relaunch_process();
             // The hook returns nothing, so a failed relaunch shows up only in the log.
             if (!st.ok()) log("[updater] ", "relaunch failed: {}", st.error().chain());
           };
           return from(updater::install_command(config(c.app), hooks));
         }});
}

}  // namespace tq::commands
