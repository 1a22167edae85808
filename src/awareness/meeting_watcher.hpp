#pragma once
// The meeting-app watcher: a thread that notices a meeting in a supported app, reads its
// mute state and roster through the accessibility layer, and shares what it learns with
// in-process subscribers, the front end's events and the recording's roster.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "awareness/meeting_watcher_adapters.hpp"
#include "awareness/meeting_watcher_types.hpp"
#include "platform/accessibility.hpp"
#include "platform/processes.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/worker.hpp"

namespace tq::meeting_watcher {

inline constexpr float kMuteConfidence = 0.95f;
inline constexpr uint64_t kFreshMuteMs = 5000;

struct MuteReading {
  uint64_t t_ms = 0;
  float confidence = kMuteConfidence;
  bool muted = false;
  MeetingApp app = MeetingApp::None;  // None: there is no reading
};

namespace events {
struct MeetingStarted {
  MeetingApp app;
};
struct MeetingEnded {
  MeetingApp app;
};
struct Mute {
  MuteReading reading;
};
struct Roster {
  std::vector<std::string> names;
  uint64_t t_ms = 0;
  MeetingApp app = MeetingApp::None;
};
struct Degraded {
  DegradedReason reason;
};
}  // namespace events

using WatcherEvent = std::variant<events::MeetingStarted, events::MeetingEnded, events::Mute, events::Roster,
                                  events::Degraded>;

// Shared by reference count for the life of the process; each field locks itself.
class WatcherShared {
 public:
  // The stored reading when there is one and it is at most 5,000 ms old at `now`.
  std::optional<MuteReading> fresh_mute(uint64_t now) const;
  std::optional<MeetingApp> active_meeting() const;
  std::optional<DegradedReason> degraded() const;
  Receiver<WatcherEvent> subscribe();
  void broadcast(const WatcherEvent& ev);

  void store_mute(const MuteReading& r);
  void clear_mute();
  void set_current_meeting(std::optional<MeetingApp> app);
  void set_degraded(DegradedReason r);

  std::atomic<uint64_t> meetings_detected{0};
  std::atomic<bool> recording{false};

 private:
  mutable std::mutex mute_mu_, meeting_mu_, reason_mu_, subs_mu_;
  MuteReading last_mute_;
  std::optional<MeetingApp> current_meeting_;
  DegradedReason degraded_reason_ = DegradedReason::None;
  std::vector<Sender<WatcherEvent>> subscribers_;
};

// What the watcher takes from its owner (the application handle, for the Part).
struct WatcherEnv {
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<accessibility::Backend> backend;
  std::function<std::vector<processes::Process>()> list_processes = processes::list;
};

struct WatcherStatus {
  bool enabled = false, trusted = false, running = false;
  std::optional<MeetingApp> meeting_app;
  std::optional<DegradedReason> degraded;
  Json to_json() const;
};

// ---- settings ("watcher.json", and "mute_guard.json" through the same writer) ----
inline constexpr const char* kSettingsFile = "watcher.json";
// The data folder joined with the file name; none when the folder is unknown (empty).
std::optional<std::filesystem::path> settings_path(const std::filesystem::path& data_dir);
bool load_settings(const std::filesystem::path& path);
// Replaces the file whole (a crash mid-write leaves the old one); errors are ignored.
void save_settings(const std::filesystem::path& path, bool enabled);

// ---- status and events ----
uint64_t now_ms(Clock& clock);
void emit_status(const WatcherEnv& env, WatcherShared& shared, const std::string& state, MeetingApp app,
                 DegradedReason reason, bool trusted);
void end_meeting(const WatcherEnv& env, WatcherShared& shared, MeetingApp app);
WatcherStatus status_snapshot(bool enabled, bool running, const WatcherShared& shared,
                              accessibility::Backend& backend);

// ---- processes ----
struct ProcessList {
  std::vector<processes::Process> procs;
};
void refresh_processes(const WatcherEnv& env, ProcessList& list);
std::optional<pid_t> find_pid(const ProcessList& list, const std::string& name);

// ---- the thread ----
void watch_loop(WatcherEnv env, std::shared_ptr<WatcherShared> shared, SharedRef<std::vector<std::string>> pending_roster,
                StopFlagPtr stop);
// The caller holds the slot's lock. A held thread is left alone ("start skipped").
void start(const WatcherEnv& env, WorkerSlot& slot, std::shared_ptr<WatcherShared> shared,
           SharedRef<std::vector<std::string>> pending_roster);
// Start-up: when the settings enable the watcher, a task (run by `spawn`) takes the slot's
// lock and starts it. Returns without waiting.
void init_at_startup(const WatcherEnv& env, const std::filesystem::path& data_dir, SharedRef<WorkerSlot> slot,
                     std::shared_ptr<WatcherShared> shared, SharedRef<std::vector<std::string>> pending_roster,
                     const std::function<void(std::function<void()>)>& spawn);

}  // namespace tq::meeting_watcher
