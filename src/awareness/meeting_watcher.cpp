/*
 * Runs the polling thread that finds a meeting in a running app, follows its mute state and
 * roster, and reports what it reads. watch_loop has two modes: idle passes scan the processes and
 * let the adapters look for a meeting, and once one is tracked, reconcile ticks re-read it until
 * end_meeting closes it. Results leave as JSON events through env.sink and as typed events to the
 * subscribers of WatcherShared, which also holds the latest state for other threads. That state is
 * written before the matching event goes out, so a listener that asks back finds it updated.
 */
#include "awareness/meeting_watcher.hpp"

#include <system_error>

#include "core/diagnostics.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tq::meeting_watcher {

namespace {

// Waits are counted in 100 ms steps: 30 of them make an idle pass of about 3 s, 10 a reconcile
// tick of about 1 s.
constexpr int kIdleSteps = 30, kReconcileSteps = 10, kStepMs = 100;
// These two and kBackgroundEnd count reconcile ticks, so they read roughly as seconds.
constexpr unsigned kRosterBackoffStart = 5, kRosterBackoffMax = 60;
constexpr unsigned kBackgroundEnd = 45;

Json app_or_null(MeetingApp a) { return a == MeetingApp::None ? Json(nullptr) : Json(app_id(a)); }
Json name_or_null(MeetingApp a) { return a == MeetingApp::None ? Json(nullptr) : Json(app_display_name(a)); }

void emit(const WatcherEnv& env, const char* name, const Json& payload) {
  if (env.sink) env.sink->emit(name, payload);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Folds A-Z and compares other bytes exactly: "ANNA" equals "Anna", while "É" and "é" differ.
bool ascii_ieq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

enum class Tri { unknown, muted, unmuted };

// What the loop remembers about the one meeting it follows. It is dropped whole when the meeting
// ends, so the next one starts with fresh counters.
struct TrackedMeeting {
  adapters::Located located;
  std::vector<std::string> last_roster;
  size_t adapter = 0;
  // Consecutive ticks without a readable label; goes back to 0 after each third one, when the
  // meeting is looked up again.
  unsigned unreadable_run = 0;
  // Grows by 3 for each failed lookup, as a lookup happens on every third unreadable tick; any
  // readable label resets it.
  unsigned background_ticks = 0;
  uint64_t tick = 0;
  unsigned roster_backoff = kRosterBackoffStart;
  // No search for a missing roster before this tick; 0 allows one at the next roster check.
  uint64_t next_roster_tick = 0;
  pid_t pid = 0;
  bool mute_degraded = false;
  // Starts as unknown so that the first reading counts as a change and is logged.
  Tri last_muted = Tri::unknown;
};

// Waits up to `steps` × 100 ms; true when the stop flag ended it.
bool wait_steps(Clock& clock, StopFlag& stop, int steps) {
  // Sleeping in short slices lets the flag be checked between them instead of once per 3 s pass.
  for (int i = 0; i < steps; ++i) {
    if (stop.stop_requested()) return true;
    clock.sleep_for(kStepMs, &stop);
  }
  return stop.stop_requested();
}

}  // namespace

// ---- shared record ----

std::optional<MuteReading> WatcherShared::fresh_mute(uint64_t now) const {
  std::lock_guard<std::mutex> lk(mute_mu_);
  if (last_mute_.app == MeetingApp::None) return std::nullopt;
  // The subtraction is unsigned: with a reading at 10,000 and now at 9,000, after the wall clock
  // was set back, it would wrap to a huge age, so such a reading counts as age 0.
  uint64_t age = now > last_mute_.t_ms ? now - last_mute_.t_ms : 0;
  if (age > kFreshMuteMs) return std::nullopt;
  return last_mute_;
}

std::optional<MeetingApp> WatcherShared::active_meeting() const {
  std::lock_guard<std::mutex> lk(meeting_mu_);
  return current_meeting_;
}

std::optional<DegradedReason> WatcherShared::degraded() const {
  std::lock_guard<std::mutex> lk(reason_mu_);
  if (degraded_reason_ == DegradedReason::None) return std::nullopt;
  return degraded_reason_;
}

Receiver<WatcherEvent> WatcherShared::subscribe() {
  auto [tx, rx] = make_channel<WatcherEvent>();
  std::lock_guard<std::mutex> lk(subs_mu_);
  subscribers_.push_back(std::move(tx));
  // A structured binding is not moved implicitly on return, hence the explicit std::move.
  return std::move(rx);
}

void WatcherShared::broadcast(const WatcherEvent& ev) {
  std::lock_guard<std::mutex> lk(subs_mu_);
  // Sending and pruning are one pass: a subscriber whose send returns false is removed here, so no
  // separate unsubscribe is needed.
  std::erase_if(subscribers_, [&](const Sender<WatcherEvent>& s) { return !s.send(ev); });
}

void WatcherShared::store_mute(const MuteReading& r) {
  std::lock_guard<std::mutex> lk(mute_mu_);
  last_mute_ = r;
}

void WatcherShared::clear_mute() {
  std::lock_guard<std::mutex> lk(mute_mu_);
  // Resetting the app is enough, because fresh_mute treats None as "no reading" and ignores the
  // other fields.
  last_mute_.app = MeetingApp::None;
}

void WatcherShared::set_current_meeting(std::optional<MeetingApp> app) {
  std::lock_guard<std::mutex> lk(meeting_mu_);
  current_meeting_ = app;
}

void WatcherShared::set_degraded(DegradedReason r) {
  std::lock_guard<std::mutex> lk(reason_mu_);
  degraded_reason_ = r;
}

Json WatcherStatus::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["trusted"] = trusted;
  j["running"] = running;
  j["meeting_app"] = meeting_app ? app_or_null(*meeting_app) : Json(nullptr);
  j["meeting_app_name"] = meeting_app ? name_or_null(*meeting_app) : Json(nullptr);
  j["degraded"] = degraded ? Json(reason_text(*degraded)) : Json(nullptr);
  return j;
}

// ---- settings ----

std::optional<std::filesystem::path> settings_path(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  return data_dir / kSettingsFile;
}

// Counts as enabled only on an explicit true: a missing file, broken JSON, a missing key or a
// value such as 1 all give false.
bool load_settings(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return false;
  auto j = json::parse_strict(*text);
  if (!j.ok() || !j->is_object()) return false;
  auto it = j->find("enabled");
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

void save_settings(const std::filesystem::path& path, bool enabled) {
  Json j = Json::object();
  j["enabled"] = enabled;
  (void)fs::write_file_atomic(path, json::dump(j, 2));
}

// ---- status and events ----

uint64_t now_ms(Clock& clock) {
  int64_t t = clock.wall_ms();
  // A time before 1970 becomes 0, since the cast would turn a negative value into a huge one.
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// Records the reason, then tells the front end, and for a real reason also the subscribers and the
// diagnostics. A return to normal (reason None) clears the stored reason but sends subscribers no
// event.
void emit_status(const WatcherEnv& env, WatcherShared& shared, const std::string& state, MeetingApp app,
                 DegradedReason reason, bool trusted) {
  shared.set_degraded(reason);
  Json p = Json::object();
  p["state"] = state;
  p["app"] = app_or_null(app);
  p["app_name"] = name_or_null(app);
  p["reason"] = reason == DegradedReason::None ? Json(nullptr) : Json(reason_text(reason));
  p["trusted"] = trusted;
  emit(env, "watcher://status", p);
  if (reason != DegradedReason::None) {
    shared.broadcast(events::Degraded{reason});
    std::string detail = app == MeetingApp::None ? fmt::format("app=none outcome={}", reason_text(reason))
                                                 : fmt::format("app={} outcome={}", app_id(app), reason_text(reason));
    (void)diagnostics::record_activation_event("roster_source", detail);
  }
}

namespace {
void emit_meeting(const WatcherEnv& env, const char* event, MeetingApp app) {
  Json p = Json::object();
  p["event"] = event;
  p["app"] = app_id(app);
  p["app_name"] = app_display_name(app);
  p["t_ms"] = now_ms(*env.clock);
  emit(env, "watcher://meeting", p);
}
}  // namespace

// Clears the shared state first, so that whoever reacts to MeetingEnded no longer finds an active
// meeting. It finishes with an "idle" status, so a caller that wants to show another status must
// emit it afterwards. The loop's own record is not touched; the loop drops it itself.
void end_meeting(const WatcherEnv& env, WatcherShared& shared, MeetingApp app) {
  log("[watcher] ", "meeting ended: {}", app_display_name(app));
  shared.clear_mute();
  shared.set_current_meeting(std::nullopt);
  shared.broadcast(events::MeetingEnded{app});
  emit_meeting(env, "ended", app);
  emit_status(env, shared, "idle", MeetingApp::None, DegradedReason::None, true);
}

WatcherStatus status_snapshot(bool enabled, bool running, const WatcherShared& shared,
                              accessibility::Backend& backend) {
  WatcherStatus s;
  s.enabled = enabled;
  s.running = running;
  // Asked of the backend at the time of the call, while the two fields below come from what the
  // loop last stored, each under its own lock.
  s.trusted = ax::is_process_trusted(backend);
  s.meeting_app = shared.active_meeting();
  s.degraded = shared.degraded();
  return s;
}

// ---- processes ----

void refresh_processes(const WatcherEnv& env, ProcessList& list) {
  list.procs = env.list_processes ? env.list_processes() : processes::list();
}

std::optional<pid_t> find_pid(const ProcessList& list, const std::string& name) {
  return processes::find_lowest(list.procs, name);
}

// ---- the loop ----

void watch_loop(WatcherEnv env, std::shared_ptr<WatcherShared> shared_ptr,
                SharedRef<std::vector<std::string>> pending_roster, StopFlagPtr stop) {
  // The by-value shared_ptr and env keep the objects behind these two references alive for as long
  // as the thread runs.
  WatcherShared& shared = *shared_ptr;
  Clock& clock = *env.clock;
  log("[watcher] ", "worker started (idle scan {}ms, reconcile {}ms)", kIdleSteps * kStepMs,
      kReconcileSteps * kStepMs);
  // Not changed after this, so the index kept in TrackedMeeting::adapter stays valid.
  auto adapters = adapters::all_adapters();
  ProcessList procs;
  // Empty until the first check, which therefore differs from both true and false and reports a
  // status either way.
  std::optional<bool> prev_trust;
  std::optional<TrackedMeeting> tracked;
  uint64_t idle_passes = 0;
  bool unsupported_seen = false;

  auto stop_tracking = [&] { tracked.reset(); };

  while (!stop->stop_requested()) {
    bool trusted = ax::is_process_trusted(*env.backend);
    if (trusted && prev_trust != true) {
      prev_trust = true;
      log("[watcher] ", "accessibility permission OK");
      emit_status(env, shared, "idle", MeetingApp::None, DegradedReason::None, true);
    } else if (!trusted) {
      if (prev_trust != false) {
        prev_trust = false;
        log("[watcher] ", "DEGRADED: accessibility permission not granted");
        if (tracked) {
          // Must come before the degraded status below: end_meeting ends with "idle", which would
          // otherwise overwrite the reason and report the permission as granted.
          end_meeting(env, shared, adapters[tracked->adapter]->kind());
          stop_tracking();
        }
        emit_status(env, shared, "degraded", MeetingApp::None, DegradedReason::NoPermission, false);
      }
      wait_steps(clock, *stop, kIdleSteps);
      continue;
    }

    if (!tracked) {
      // Idle pass.
      uint64_t n = idle_passes++;
      refresh_processes(env, procs);
      bool zoom = find_pid(procs, "zoom.us").has_value();
      // Reported on a change only; unsupported_seen holds the answer of the previous idle pass.
      if (zoom && !unsupported_seen) {
        log("[watcher] ", "\"{}\" is running but not yet supported", "Zoom");
        emit_status(env, shared, "degraded", MeetingApp::None, DegradedReason::UnsupportedApp, true);
      } else if (!zoom && unsupported_seen) {
        emit_status(env, shared, "idle", MeetingApp::None, DegradedReason::None, true);
      }
      unsupported_seen = zoom;
      // The process check runs on each idle pass, the costlier accessibility search on every
      // second one, so about 6 s apart and first on the second pass.
      if (n % 2 == 1) {
        for (size_t i = 0; i < adapters.size(); ++i) {
          auto pid = find_pid(procs, adapters[i]->process_name());
          if (!pid) continue;
          auto loc = adapters[i]->locate(env.backend, *pid);
          if (!loc) continue;
          MeetingApp app = adapters[i]->kind();
          log("[watcher] ", "meeting detected: {} (pid {})", app_display_name(app), *pid);
          shared.meetings_detected.fetch_add(1);
          shared.set_current_meeting(app);
          shared.broadcast(events::MeetingStarted{app});
          emit_meeting(env, "detected", app);
          emit_status(env, shared, "meeting", app, DegradedReason::None, true);
          // Fills the first three members in their declared order (located, last_roster, adapter);
          // the pid is set separately and the rest keep their defaults.
          tracked.emplace(TrackedMeeting{std::move(*loc), {}, i});
          tracked->pid = *pid;
          // One meeting is tracked at a time, so the first adapter that finds one wins.
          break;
        }
      }
      wait_steps(clock, *stop, kIdleSteps);
      continue;
    }

    // Reconcile tick.
    TrackedMeeting& t = *tracked;
    const adapters::MeetingAdapter& adapter = *adapters[t.adapter];
    const MeetingApp app = adapter.kind();
    const char* name = app_display_name(app);
    ++t.tick;
    adapters::MuteState m = adapter.read_mute(t.located);
    bool ended = false;
    // 3 means the control gave no label. Two such ticks are tolerated; the third triggers a new
    // lookup, since the app may have rebuilt its window and left the held element dead.
    if (m == 3) {
      if (++t.unreadable_run >= 3) {
        t.unreadable_run = 0;
        if (auto loc = adapter.locate(env.backend, t.pid)) {
          // The fresh lookup replaces the control and the roster together, so the degraded flags
          // and the roster back-off start over too.
          t.located = std::move(*loc);
          t.mute_degraded = false;
          t.background_ticks = 0;
          t.roster_backoff = kRosterBackoffStart;
          t.next_roster_tick = 0;
          emit_status(env, shared, "meeting", app, DegradedReason::None, true);
        } else {
          refresh_processes(env, procs);
          auto pid = find_pid(procs, adapter.process_name());
          // A process that is gone or has another pid ends the meeting. So does a missing control
          // in Teams; for Meet it may just mean that the browser tab is in the background, so the
          // meeting is kept for a while.
          if (!pid || *pid != t.pid || app == MeetingApp::Teams) {
            end_meeting(env, shared, app);
            ended = true;
          } else {
            // The last reading may still pass as fresh for a few seconds, although the mute state
            // can no longer be seen.
            shared.clear_mute();
            unsigned before = t.background_ticks;
            t.background_ticks += 3;
            // Zero before the addition means this is the first failed lookup of the outage, so the
            // status goes out once.
            if (before == 0) {
              log("[watcher] ", "DEGRADED: {}, web AX vanished — Meet tab backgrounded?", name);
              emit_status(env, shared, "degraded", app, DegradedReason::BackgroundTab, true);
            }
            // With 3 added per failed lookup, the 15th reaches 45, about 45 s after the label
            // vanished. During a recording the meeting is held open; the count keeps growing, so
            // the first failed lookup after the recording ends it.
            if (t.background_ticks >= kBackgroundEnd && !shared.recording.load(std::memory_order_acquire)) {
              end_meeting(env, shared, app);
              ended = true;
            }
          }
        }
      }
    } else {
      t.unreadable_run = 0;
      t.background_ticks = 0;
      // 2 means a label was read but its wording is unknown. The control still answers, so the
      // meeting stays tracked and just the mute reading is withdrawn.
      if (m == 2) {
        shared.clear_mute();
        if (!t.mute_degraded) {
          t.mute_degraded = true;
          log("[watcher] ", "DEGRADED: {} mute label unparseable (app update?)", name);
          emit_status(env, shared, "degraded", app, DegradedReason::AdapterFailed, true);
        }
      } else {
        bool muted = m == 0;
        if (t.mute_degraded) {
          t.mute_degraded = false;
          emit_status(env, shared, "meeting", app, DegradedReason::None, true);
        }
        Tri now_state = muted ? Tri::muted : Tri::unmuted;
        // Limits the log to changes; the reading itself goes out on every tick.
        if (now_state != t.last_muted) {
          t.last_muted = now_state;
          log("[watcher] ", "{}: mic {}", name, muted ? "MUTED" : "unmuted");
        }
        MuteReading r{now_ms(clock), kMuteConfidence, muted, app};
        // Stored each tick even when unchanged: the new time stamp keeps fresh_mute from expiring
        // the reading after 5 s.
        shared.store_mute(r);
        shared.broadcast(events::Mute{r});
        Json p = Json::object();
        p["muted"] = muted;
        p["confidence"] = json::from_f32(kMuteConfidence);
        p["app"] = app_id(app);
        p["app_name"] = name;
        p["t_ms"] = r.t_ms;
        emit(env, "watcher://mute", p);
      }
    }
    if (ended) {
      // Left until here because t refers into tracked and is used up to this point; the roster
      // part below must not run after it.
      stop_tracking();
      wait_steps(clock, *stop, kReconcileSteps);
      continue;
    }

    if (t.tick % 5 == 0) {
      // Reading the role serves as a probe: a roster element that no longer answers is searched
      // for again.
      if (t.located.roster && t.located.roster->attr_string("AXRole")) {
        t.roster_backoff = kRosterBackoffStart;
        t.next_roster_tick = 0;
      } else if (t.tick >= t.next_roster_tick) {
        t.located.roster = adapter.locate_roster(t.located.app);
        if (t.located.roster) {
          t.roster_backoff = kRosterBackoffStart;
          t.next_roster_tick = 0;
        } else {
          // The wait doubles up to 60 ticks. Misses at ticks 5, 10, 20 and 40 put the next
          // searches at 10, 20, 40 and 80, which spares the app repeated full searches while its
          // panel is closed.
          t.next_roster_tick = t.tick + t.roster_backoff;
          t.roster_backoff = std::min(2 * t.roster_backoff, kRosterBackoffMax);
        }
      }
      if (auto rows = adapter.read_roster(t.located)) {
        auto clean = adapters::sanitize_roster(*rows);
        std::vector<std::string> names;
        for (const auto& r : clean.kept) names.push_back(r.name);
        // An empty result does not replace last_roster, so closing and reopening the panel with
        // the same names sends nothing new. The comparison includes the order of the names.
        if (!names.empty() && names != t.last_roster) {
          t.last_roster = names;
          log("[watcher] ", "roster snapshot ({}): {} name(s), {} filtered", name, names.size(), clean.filtered.size());
          if (shared.recording.load(std::memory_order_acquire) && pending_roster.with) {
            pending_roster.with([&](std::vector<std::string>& pending) {
              // Merges without removing: a person who leaves the meeting stays in the recording's
              // list, and a name differing only in ASCII case is not added twice.
              for (const auto& n : names) {
                bool have = false;
                for (const auto& p : pending) have = have || ascii_ieq(p, n);
                if (!have) pending.push_back(n);
              }
            });
          }
          uint64_t now = now_ms(clock);
          shared.broadcast(events::Roster{names, now, app});
          Json p = Json::object();
          p["app"] = app_id(app);
          p["app_name"] = name;
          p["names"] = names;
          p["filtered"] = clean.filtered;
          p["t_ms"] = now;
          emit(env, "watcher://roster", p);
        }
      }
    }
    wait_steps(clock, *stop, kReconcileSteps);
  }
  log("[watcher] ", "worker stopped");
}

void start(const WatcherEnv& env, WorkerSlot& slot, std::shared_ptr<WatcherShared> shared,
           SharedRef<std::vector<std::string>> pending_roster) {
  if (slot.running()) {
    log("[watcher] ", "start skipped: already running");
    return;
  }
  try {
    // Captured by value, as the thread outlives this call and its arguments.
    slot.start("tarnquill-watcher", [env, shared, pending_roster](StopFlagPtr flag) {
      watch_loop(env, shared, pending_roster, std::move(flag));
    });
  } catch (const std::system_error&) {
    // No thread: the slot keeps no handle and the status says "running" false.
  }
}

void init_at_startup(const WatcherEnv& env, const std::filesystem::path& data_dir, SharedRef<WorkerSlot> slot,
                     std::shared_ptr<WatcherShared> shared, SharedRef<std::vector<std::string>> pending_roster,
                     const std::function<void(std::function<void()>)>& spawn) {
  auto path = settings_path(data_dir);
  if (!path || !load_settings(*path)) return;
  // The captures are copies because spawn may run the task after this function has returned.
  spawn([env, slot, shared, pending_roster] {
    slot.with([&](WorkerSlot& s) { start(env, s, shared, pending_roster); });
  });
}

}  // namespace tq::meeting_watcher
