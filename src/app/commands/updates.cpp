// Update check and install.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/updater.hpp"
#include "core/netmeter.hpp"
#include "util/log.hpp"

namespace tq::commands {

void register_updates(Registry& r) {
  r.add({"updater_check", Mode::async, {}, [](Ctx&, const Args&) {
           return from(updater::check_command(updater::default_config()));
         }});
  r.add({"updater_install", Mode::async, {}, [](Ctx& c, const Args&) {
           updater::InstallHooks hooks;
           hooks.events = &c.app.events();
           // A recording keeps the network meter's session open.
           hooks.recording_active = [] { return netmeter::status().session_active; };
           hooks.relaunch = [] {
             Status st = updater::relaunch_process();
             if (!st.ok()) log("[updater] ", "relaunch failed: {}", st.error().chain());
           };
           return from(updater::install_command(updater::default_config(), hooks));
         }});
}

}  // namespace tq::commands
