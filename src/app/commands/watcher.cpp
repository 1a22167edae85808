// The meeting watcher's and Dezo Dovid's commands.
#include "app/commands.hpp"
#include "app/lib.hpp"
#include "app/mute_guard_status.hpp"
#include "awareness/meeting_watcher_ax.hpp"
#include "awareness/mute_guard.hpp"
#include "core/diagnostics.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace tq::mute_guard {

// Gathers the status from the saved settings, the speaker profiles and the live session. The
// database lock is released before the session lock is taken, and a caller must hold neither,
// since both are taken in here.
MuteGuardStatus build_status(app::App& app, app::AppState& state) {
  (void)app;
  MuteGuardStatus s;
  const auto data = paths::data_dir();
  // With no settings path the field keeps the default of MuteGuardStatus; the same goes for the
  // watcher's switch on the next line.
  if (auto p = settings_path(data)) s.enabled = load_settings(*p);
  if (auto p = meeting_watcher::settings_path(data)) s.watcher_enabled = meeting_watcher::load_settings(*p);
  {
    auto db = state.db.lock();
    auto profiles = db->list_speaker_profiles();
    // A failed listing leaves voiceprint_enrolled at its default instead of failing the whole
    // status. A profile counts only with this exact name and embedder tag and a non-empty
    // embedding, so one stored under another tag reads as not enrolled.
    if (profiles.ok())
      for (const auto& pr : *profiles)
        if (pr.name == "__owner__" && pr.embedder_tag == "wespeaker-ecapa512-lm" && !pr.embedding.empty())
          s.voiceprint_enrolled = true;
  }
  {
    auto session = state.mute_guard.lock();
    s.armed = session->armed;
    s.arm_block = session->reason;
    // The snooze and the count sit behind the core's own mutex. The commands below lock in the
    // same order, session first and core second, so they cannot deadlock against this.
    std::lock_guard<std::mutex> lk(session->core->mu);
    s.snoozed = session->core->value.snoozed;
    s.not_me_count = session->core->value.not_me_count;
  }
  s.notification_permission = notification_permission();
  // Both switches on with no enrolled voiceprint gives false, for example. The notification
  // permission is reported beside this value but does not change it.
  s.armable = s.enabled && s.voiceprint_enrolled && s.watcher_enabled;
  return s;
}

}  // namespace tq::mute_guard

namespace tq::commands {

namespace {

// Takes no slot lock itself: the callers read running while they hold the watcher slot and pass it
// in.
meeting_watcher::WatcherStatus watcher_snapshot(Ctx& c, bool enabled, bool running) {
  return meeting_watcher::status_snapshot(enabled, running, *c.state.watcher_shared, *c.app.accessibility());
}

}  // namespace

void register_watcher(Registry& r) {
  r.add({"watcher_set_enabled", Mode::async, {boolean("enabled")}, [](Ctx& c, const Args& a) {
           const bool enabled = a.boolean("enabled");
           if (auto p = meeting_watcher::settings_path(paths::data_dir())) meeting_watcher::save_settings(*p, enabled);
           // Held across the whole switch, the wait for a stopping thread included, so
           // concurrent requests apply one after the other and never start two threads.
           auto slot = c.state.watcher.lock();
           const meeting_watcher::WatcherEnv env = app::watcher_env(c.app);
           if (enabled) {
             meeting_watcher::start(env, *slot, c.state.watcher_shared, c.state.pending_roster.shared_ref());
           } else if (slot->running()) {
             // A switch-off with no thread running skips this branch, so it sends no "stopped"
             // event.
             c.app.runtime().block_on([&slot] { slot->stop(); });
             // Sent once the stop has returned, with no meeting app and no degraded reason, so
             // that nothing of the ended run stays in the status.
             meeting_watcher::emit_status(env, *c.state.watcher_shared, "stopped", meeting_watcher::MeetingApp::None,
                                          meeting_watcher::DegradedReason::None,
                                          meeting_watcher::ax::is_process_trusted(*env.backend));
           }
           // Running is read after the switch and under the same lock, so the reply shows the
           // outcome and not just the request.
           return Outcome::resolve(watcher_snapshot(c, enabled, slot->running()).to_json());
         }});
  r.add({"watcher_status", Mode::async, {}, [](Ctx& c, const Args&) {
           bool enabled = false;
           if (auto p = meeting_watcher::settings_path(paths::data_dir())) enabled = meeting_watcher::load_settings(*p);
           auto slot = c.state.watcher.lock();
           return Outcome::resolve(watcher_snapshot(c, enabled, slot->running()).to_json());
         }});
  r.add({"mute_guard_status", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(mute_guard::build_status(c.app, c.state).to_json());
         }});
  r.add({"mute_guard_snooze", Mode::async, {}, [](Ctx& c, const Args&) {
           auto session = c.state.mute_guard.lock();
           {
             // The change and its event share one hold of the core's mutex, so events leave in the
             // order of the changes. The hub calls listeners on this thread, so a listener must
             // not take this mutex.
             std::lock_guard<std::mutex> lk(session->core->mu);
             session->core->value.snoozed = true;
             mute_guard::emit_guard_status(c.app.events(), session->armed, std::nullopt, session->core->value);
           }
           (void)diagnostics::record_activation_event("mute_guard_snoozed", std::string("reason=user"));
           log("[mute-guard] ", "snoozed for this meeting (user)");
           return Outcome::resolve(nullptr);
         }});
  r.add({"mute_guard_set_enabled", Mode::async, {boolean("enabled")}, [](Ctx& c, const Args& a) {
           const bool enabled = a.boolean("enabled");
           if (auto p = mute_guard::settings_path(paths::data_dir())) meeting_watcher::save_settings(*p, enabled);
           // Enabling only saves the setting; this command starts no worker.
           if (!enabled) {
             (void)diagnostics::record_activation_event("mute_guard_disabled", std::nullopt);
             // Joining waits for the worker's current tick: not on a runtime thread.
             c.app.runtime().block_on([&c] {
               auto session = c.state.mute_guard.lock();
               // The worker is joined before the fields change, so its last tick cannot overwrite
               // them.
               session->stop_worker();
               session->armed = false;
               session->reason = "disabled";
               // The event carries the default values of a fresh GuardCore. The session lock ends
               // with this lambda, which matters because build_status below takes it again.
               mute_guard::emit_guard_status(c.app.events(), false, session->reason, mute_guard::GuardCore{});
             });
           }
           return Outcome::resolve(mute_guard::build_status(c.app, c.state).to_json());
         }});
  r.add({"mute_guard_not_me", Mode::async, {}, [](Ctx& c, const Args&) {
           auto session = c.state.mute_guard.lock();
           // Carries the decision out of the locked block, so the diagnostics and log calls run
           // without the core's mutex.
           bool auto_snooze = false;
           {
             std::lock_guard<std::mutex> lk(session->core->mu);
             auto& core = session->core->value;
             core.not_me_count += 1;
             // The count has already gone up, so the report that reaches kNotMeSnooze is the one
             // that snoozes. Later reports still count, but snoozed is then set, so the automatic
             // snooze is recorded once.
             if (core.not_me_count >= mute_guard::kNotMeSnooze && !core.snoozed) {
               core.snoozed = true;
               auto_snooze = true;
             }
             mute_guard::emit_guard_status(c.app.events(), session->armed, std::nullopt, core);
           }
           diagnostics::record_app_error("mute-guard", "user reported a misfire (Not me); no audio stored");
           if (auto_snooze) {
             (void)diagnostics::record_activation_event("mute_guard_snoozed", std::string("reason=auto_misfire"));
             log("[mute-guard] ", "auto-snoozed after repeated misfires");
           }
           return Outcome::resolve(nullptr);
         }});
}

}  // namespace tq::commands
