#pragma once
// Start-up: the executable's `run`, the setup hook `app_setup`, the application handle and
// the one shared state record every command receives.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/runtime.hpp"
#include "app/services.hpp"
#include "app/slots.hpp"
#include "audio/audio.hpp"
#include "audio/dictionary.hpp"
#include "audio/incremental.hpp"
#include "audio/retro.hpp"
#include "audio/sonvesta.hpp"
#include "audio/transcriber.hpp"
#include "awareness/auto_record.hpp"
#include "awareness/calendar.hpp"
#include "awareness/meeting_watcher.hpp"
#include "awareness/mute_guard.hpp"
#include "awareness/roster_tap.hpp"
#include "awareness/vision.hpp"
#include "awareness/vision_worker.hpp"
#include "core/db.hpp"
#include "core/vision_types.hpp"
#include "platform/accessibility.hpp"
#include "platform/secret.hpp"
#include "speakers/diarizer.hpp"
#include "platform/shell_ports.hpp"
#include "speakers/speaker_id.hpp"
#include "util/event_sink.hpp"
#include "util/worker.hpp"

namespace tq::app {

struct PipelineTiming {
  std::string mode;
  double cluster_secs = 0, tail_secs = 0, echo_tail_secs = 0, total_secs = 0;
  int64_t ended_mono_ms = 0;
};

struct LastFinalize {
  std::vector<transcriber::Segment> segments;
  std::optional<std::string> mic_path, sys_path;
};

// The tray's view of Duvez-Ureved: a copy each refresh of the manager publishes, so the
// main thread reads it without waiting on the manager's lock (arming holds it up to 5 s).
class RetroTrayPublisher final : public shell_ports::Tray {
 public:
  explicit RetroTrayPublisher(std::shared_ptr<shell_ports::Tray> inner) : inner_(std::move(inner)) {}
  void attach(std::weak_ptr<retro::RetroManager> m) { manager_ = std::move(m); }
  // Reads the manager (waiting for its lock on the caller's thread), publishes, then lets
  // the tray rebuild.
  void refresh_retro() override;
  bool retro_indicator_ready() override { return inner_ && inner_->retro_indicator_ready(); }
  std::optional<uint32_t> armed_minutes() const;
  std::optional<shell_ports::Shortcut> active_hotkey() const;

 private:
  std::shared_ptr<shell_ports::Tray> inner_;
  std::weak_ptr<retro::RetroManager> manager_;
  mutable std::mutex mu_;
  std::optional<uint32_t> minutes_;
  std::optional<shell_ports::Shortcut> hotkey_;
};

// Every field is a shared handle: copying the record copies the handles, never the values.
struct AppState {
  AsyncSlot<db::Db> db;
  AsyncSlot<audio::AudioCapture> audio;
  AsyncSlot<sonvesta::SonvestaCapture> sonvesta;
  AsyncSlot<transcriber::Transcriber> transcriber;
  AsyncSlot<diarizer::Diarizer> diarizer;
  AsyncSlot<vision::Quorvane> vision;
  AsyncSlot<calendar::CalendarManager> calendar;
  AsyncSlot<std::vector<diarizer::ClusterVoiceprint>> last_voiceprints;
  AsyncSlot<WorkerSlot> streaming;
  AsyncSlot<incremental::IncrementalSession> incremental;
  BlockingSlot<std::optional<PipelineTiming>> pipeline_timing;
  BlockingSlot<std::vector<vision::VisionObservation>> meeting_observations;
  AsyncSlot<vision_worker::Worker> vision_worker;
  BlockingSlot<std::vector<speaker_id::SpeakerSuggestion>> pending_suggestions;
  BlockingSlot<std::vector<speaker_id::NameHint>> pending_name_hints;
  BlockingSlot<std::vector<std::string>> pending_roster;
  AsyncSlot<WorkerSlot> watcher;
  std::shared_ptr<meeting_watcher::WatcherShared> watcher_shared;
  AsyncSlot<mute_guard::MuteGuardSession> mute_guard;
  AsyncSlot<WorkerSlot> roster_tap;
  BlockingSlot<roster_tap::RosterTapState> roster_state;
  BlockingSlot<std::optional<LastFinalize>> last_finalize;
  BlockingSlot<std::optional<dictionary::BiasStatus>> dictionary_bias;
  // The manager keeps its own lock for its sections (arming holds it up to 5 s): the slot
  // is held only to copy the handle, so no caller waits on an arming with a slot held.
  BlockingSlot<std::shared_ptr<retro::RetroManager>> retro;
  BlockingSlot<std::optional<vision_worker::VisionSummary>> vision_summary;

  // Not a slot: the replaceable parts the state was built with, shared and never changed.
  std::shared_ptr<const Services> services;
  std::shared_ptr<RetroTrayPublisher> retro_tray;
  // The notifier in use (the services' or the desktop's): Dezo Dovid's alerts go here.
  std::shared_ptr<shell_ports::Notifier> notifier;

  // Builds every slot, in record order, around the opened database (the calendar manager
  // is loaded from "calendars.json" in the app data folder). With the application
  // handle, Duvez-Ureved emits through its event hub and runs its tasks on the blocking
  // pool; without, its events are dropped and it runs tasks on threads of its own.
  static AppState build(db::Db db, Services services = Services::defaults(), App* app = nullptr);

  // The Duvez-Ureved manager (a copy of the handle).
  std::shared_ptr<retro::RetroManager> retro_manager() const;
};

// Back-end events, fanned out to every transport that listens.
class EventHub final : public EventSink {
 public:
  using Listener = std::function<void(const std::string&, const Json&)>;
  int subscribe(Listener l);
  void unsubscribe(int id);
  void emit(const std::string& name, const Json& payload) override;

 private:
  std::mutex mu_;
  int next_ = 1;
  std::vector<std::pair<int, Listener>> listeners_;
};

// The page's own listeners, as it registers them: which events someone in the page waits
// for. Cleared when the page loads anew.
class PageListeners {
 public:
  void listen(const std::string& event, int64_t id);
  void unlisten(const std::string& event, int64_t id);
  void clear();
  bool any(const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> listeners_;
};

// The tray's Duvez-Ureved hooks over the state: reads come from the published copy, actions
// run on the blocking pool.
void install_retro_hooks(App& app, const AppState& st);

// Events the front end sends to the back end ("audio://watchdog-keep", ...).
class FrontendEvents {
 public:
  using Listener = std::function<void(const Json&)>;
  // Answers an id for unlisten.
  int listen(const std::string& name, Listener l);
  void unlisten(int id);
  size_t listener_count(const std::string& name);
  // Delivers to the listeners of that name; a name nobody listens to is dropped.
  void deliver(const std::string& name, const Json& payload);

 private:
  std::mutex mu_;
  int next_ = 1;
  std::unordered_map<std::string, std::vector<std::pair<int, Listener>>> listeners_;
};

// The application handle: what the shell gives every command, handler and task.
// A handle on the application's event hub for workers that hold a shared sink: it may
// outlive the application, but emits nothing once the application is gone.
class HubHandle final : public EventSink {
 public:
  explicit HubHandle(EventHub* hub) : hub_(hub) {}
  void emit(const std::string& name, const Json& payload) override;
  void detach();

 private:
  std::mutex mu_;
  EventHub* hub_;
};

class App {
 public:
  // The context defaults to the build's own (generate_app_context).
  App(MainThread& main, commands::Registry registry);
  App(MainThread& main, commands::Registry registry, AppContext context);
  // The process never tears down; a test's App stops its start-up tasks on the way out.
  ~App() {
    stopping_->request_stop();
    // Queued work finishes while the state it uses still exists.
    runtime_.shutdown();
    sink_->detach();
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Set when the application handle goes away: long start-up tasks watch it.
  StopFlagPtr stopping() const { return stopping_; }
  Runtime& runtime() { return runtime_; }
  EventHub& events() { return events_; }
  // The event hub as a shared sink, for workers (see HubHandle).
  std::shared_ptr<EventSink> event_sink() const { return sink_; }
  FrontendEvents& frontend() { return frontend_; }
  PageListeners& page_listeners() { return page_listeners_; }
  const AppContext& context() const { return context_; }
  // An event the front end sent: the back end's listeners get it, and so does every page
  // listener, since the front end's own views may listen to it too.
  void emit_frontend_event(const std::string& name, const Json& payload);
  MainThread& main_thread() { return main_; }
  const commands::Registry& registry() const { return registry_; }

  // The managed state: set once by app_setup; nothing before.
  std::shared_ptr<AppState> state() const;
  void manage(AppState s);

  // The accessibility layer the watcher and its commands read through (AT-SPI); tests
  // replace it before app_setup.
  std::shared_ptr<accessibility::Backend> accessibility() const;
  void set_accessibility(std::shared_ptr<accessibility::Backend> b);

 private:
  MainThread& main_;
  commands::Registry registry_;
  StopFlagPtr stopping_ = std::make_shared<StopFlag>();
  Runtime runtime_;
  EventHub events_;
  std::shared_ptr<HubHandle> sink_ = std::make_shared<HubHandle>(&events_);
  FrontendEvents frontend_;
  PageListeners page_listeners_;
  AppContext context_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<accessibility::Backend> accessibility_;
};

// What the watcher takes from the application: its events, the real clock, the
// accessibility layer and the process list.
meeting_watcher::WatcherEnv watcher_env(App& app);

struct RunOptions {
  bool serve = false;
  int port = 0;  // 0: any free port
};

// The executable's entry after argument parsing; answers the process's exit code.
int run(const RunOptions& opts);

// The setup hook: runs before anything is dispatched. Fatal failures end the process.
// Launch at login is the desktop application's alone: serving on loopback leaves it be.
void app_setup(App& app, bool desktop = false);

// The ports auto-record uses, over the application's window, state and event hub.
auto_record::Deps auto_record_deps(App& app, std::shared_ptr<AppState> state);

// Start-up task: carries confirmed speaker names into the notes of saved meetings.
void backfill_notes_task(AppState& state);
// First launch only: switches launch at login on and leaves ".autostart_defaulted" behind.
void enable_autostart_once(const std::filesystem::path& data_dir);

// Log rotation: drops copy 3, shifts 2→3 and 1→2, moves the log to copy 1. Errors ignored.
void rotate_log(const std::filesystem::path& log);

// Ends the process with a crash report carrying the message.
[[noreturn]] void fatal(const std::string& message);

}  // namespace tq::app
