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
#include "app/slots.hpp"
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
#include "platform/shell_ports.hpp"
#include "speakers/speaker_id.hpp"
#include "util/event_sink.hpp"
#include "util/worker.hpp"

namespace tq::app {

// Services whose modules come with later work. Each keeps its slot, lock kind and place
// in the record; its type becomes the module's own when that module lands.
namespace later {
struct AudioCapture {};
struct SonvestaCapture {};
struct Transcriber {};
struct Diarizer {};
struct Voiceprint {};
struct NameSuggestion {};
struct BiasStatus {};
struct RetroManager {};
}  // namespace later

// Chunked live transcription: its worker and whether its transcript may be reused.
struct IncrementalSession {
  WorkerSlot worker;
  bool valid = false;
  std::string invalid_reason = "no recording yet";
};

struct PipelineTiming {
  std::string mode;
  double cluster_secs = 0, tail_secs = 0, echo_tail_secs = 0, total_secs = 0;
  int64_t ended_mono_ms = 0;
};

struct LastFinalize {
  std::vector<transcriber::Segment> segments;
  std::optional<std::string> mic_path, sys_path;
};

// What the application talks to outside itself, chosen once when the state is built: the
// real ones by default, stand-ins in tests. No environment variable reaches these, so a
// stray setting can't send tokens elsewhere.
struct Services {
  // The keyring that keeps the calendar accounts' refresh tokens.
  std::shared_ptr<secret::SecretStore> secrets;
  calendar::GoogleEndpoints google;
  // Opens the sign-in page in the user's browser.
  std::function<Status(std::string_view url)> open_url;
  // How long the sign-in waits for the browser's redirect.
  int64_t sign_in_timeout_ms = 180'000;
  // How long a follow-up draft waits for the model before the template is used.
  int64_t followup_draft_timeout_ms = 60'000;
  // The save dialog; none where there is no display to show it on.
  std::shared_ptr<shell_ports::SaveDialog> save_dialog;

  static Services defaults();
};

// Every field is a shared handle: copying the record copies the handles, never the values.
struct AppState {
  AsyncSlot<db::Db> db;
  AsyncSlot<later::AudioCapture> audio;
  AsyncSlot<later::SonvestaCapture> sonvesta;
  AsyncSlot<later::Transcriber> transcriber;
  AsyncSlot<later::Diarizer> diarizer;
  AsyncSlot<vision::Quorvane> vision;
  AsyncSlot<calendar::CalendarManager> calendar;
  AsyncSlot<std::vector<later::Voiceprint>> last_voiceprints;
  AsyncSlot<WorkerSlot> streaming;
  AsyncSlot<IncrementalSession> incremental;
  BlockingSlot<std::optional<PipelineTiming>> pipeline_timing;
  BlockingSlot<std::vector<vision::VisionObservation>> meeting_observations;
  AsyncSlot<vision_worker::Worker> vision_worker;
  BlockingSlot<std::vector<later::NameSuggestion>> pending_suggestions;
  BlockingSlot<std::vector<speaker_id::NameHint>> pending_name_hints;
  BlockingSlot<std::vector<std::string>> pending_roster;
  AsyncSlot<WorkerSlot> watcher;
  std::shared_ptr<meeting_watcher::WatcherShared> watcher_shared;
  AsyncSlot<mute_guard::MuteGuardSession> mute_guard;
  AsyncSlot<WorkerSlot> roster_tap;
  BlockingSlot<roster_tap::RosterTapState> roster_state;
  BlockingSlot<std::optional<LastFinalize>> last_finalize;
  BlockingSlot<std::optional<later::BiasStatus>> dictionary_bias;
  BlockingSlot<later::RetroManager> retro;
  BlockingSlot<std::optional<vision_worker::VisionSummary>> vision_summary;
  std::shared_ptr<const Services> services;

  // Builds every slot, in record order, around the opened database; the calendar manager
  // is loaded from "calendars.json" in the app data folder.
  static AppState build(db::Db db, Services services = Services::defaults());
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

// Events the front end sends to the back end ("audio://watchdog-keep", ...).
class FrontendEvents {
 public:
  using Listener = std::function<void(const Json&)>;
  void listen(const std::string& name, Listener l);
  // Delivers to the listeners of that name; a name nobody listens to is dropped.
  void deliver(const std::string& name, const Json& payload);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<Listener>> listeners_;
};

// The application handle: what the shell gives every command, handler and task.
class App {
 public:
  // The context defaults to the build's own (generate_app_context).
  App(MainThread& main, commands::Registry registry);
  App(MainThread& main, commands::Registry registry, AppContext context);
  // The process never tears down; a test's App stops its start-up tasks on the way out.
  ~App() { stopping_->request_stop(); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Set when the application handle goes away: long start-up tasks watch it.
  StopFlagPtr stopping() const { return stopping_; }
  Runtime& runtime() { return runtime_; }
  EventHub& events() { return events_; }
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
