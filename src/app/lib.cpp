/*
 * Takes the program from launch to its main loop and holds the event plumbing and shared state
 * that the commands work on. On a desktop, run first claims the single instance; it then redirects
 * the log, builds the context and either opens the GTK window or serves on loopback. Both ways
 * pass through app_setup, which opens the database, builds AppState and starts the background
 * tasks. EventHub and FrontendEvents copy their listeners under a mutex and call them outside it,
 * on the emitting thread. Much here borrows App by pointer or reference, so App must outlive it.
 */
#include "app/lib.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include "app/commands/dictionary.hpp"
#include "app/context.hpp"
#include "notes/llm.hpp"
#include "app/autostart.hpp"
#include "app/desktop.hpp"
#include "app/shell_gtk.hpp"
#include "app/instance.hpp"
#include "app/tray.hpp"
#include "app/loopback.hpp"
#include "app/window.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "core/oauth_util.hpp"
#include "core/recordings.hpp"
#include "app/version.hpp"
#include "platform/child.hpp"
#include "platform/paths.hpp"
#include "platform/settings.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace tq::app {

namespace stdfs = std::filesystem;

// ---- events ----

int EventHub::subscribe(Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  // Ids only count up, so an old id cannot remove a newer listener.
  int id = next_++;
  listeners_.emplace_back(id, std::move(l));
  return id;
}

void EventHub::unsubscribe(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

// Listeners run from a copy with the mutex free, so one may subscribe or unsubscribe during its
// call. The price is that a listener removed while an emit is under way may still be called once
// more.
void EventHub::emit(const std::string& name, const Json& payload) {
  std::vector<Listener> ls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [id, l] : listeners_) ls.push_back(l);
  }
  for (const auto& l : ls) l(name, payload);
}

void PageListeners::listen(const std::string& event, int64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.emplace_back(event, id);
}

void PageListeners::unlisten(const std::string& event, int64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  // The id comes from the caller and is not made here, so the event name must match as well.
  std::erase_if(listeners_, [&](const auto& l) { return l.first == event && l.second == id; });
}

void PageListeners::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.clear();
}

// The close handling asks this before it puts its question, so that it does not wait for a page
// that is not listening.
bool PageListeners::any(const std::string& event) const {
  std::lock_guard<std::mutex> lk(mu_);
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.first == event; });
}

int FrontendEvents::listen(const std::string& name, Listener l) {
  std::lock_guard<std::mutex> lk(mu_);
  // One counter serves all names, which is why unlisten needs only the id and searches every list.
  int id = next_++;
  listeners_[name].emplace_back(id, std::move(l));
  return id;
}

void FrontendEvents::unlisten(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [name, ls] : listeners_) std::erase_if(ls, [id](const auto& p) { return p.first == id; });
}

size_t FrontendEvents::listener_count(const std::string& name) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = listeners_.find(name);
  // unlisten can leave an empty list behind, so a known name may also count 0.
  return it == listeners_.end() ? 0 : it->second.size();
}

void HubHandle::emit(const std::string& name, const Json& payload) {
  // Held across the emit so detach() waits for one in flight.
  std::lock_guard<std::mutex> lk(mu_);
  // After detach the event is dropped silently. A listener reached from here must not use this
  // same handle, because its mutex is still held.
  if (hub_) hub_->emit(name, payload);
}

void HubHandle::detach() {
  std::lock_guard<std::mutex> lk(mu_);
  hub_ = nullptr;
}

// Works from a copy, as EventHub::emit does, so a listener may add or remove listeners.
void FrontendEvents::deliver(const std::string& name, const Json& payload) {
  std::vector<Listener> ls;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = listeners_.find(name);
    if (it == listeners_.end()) return;
    for (const auto& [id, l] : it->second) ls.push_back(l);
  }
  for (const auto& l : ls) l(payload);
}

// ---- application handle and state ----

void App::emit_frontend_event(const std::string& name, const Json& payload) {
  // Listeners registered through FrontendEvents hear the event first, then the hub's subscribers.
  frontend_.deliver(name, payload);
  events_.emit(name, payload);
}

// A context that cannot be built becomes a default one here. run does not use this constructor: it
// builds the context itself and ends the process on failure.
App::App(MainThread& main, commands::Registry registry)
    : App(main, std::move(registry), generate_app_context().value_or(AppContext{})) {}

App::App(MainThread& main, commands::Registry registry, AppContext context)
    : main_(main), registry_(std::move(registry)), context_(std::move(context)) {}

// Null until manage has run. The returned pointer keeps the state alive after the mutex is
// released.
std::shared_ptr<AppState> App::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::shared_ptr<accessibility::Backend> App::accessibility() const {
  std::lock_guard<std::mutex> lk(mu_);
  // The AT-SPI backend answers until set_accessibility names another one.
  return accessibility_ ? accessibility_ : accessibility::atspi_backend();
}

void App::set_accessibility(std::shared_ptr<accessibility::Backend> b) {
  std::lock_guard<std::mutex> lk(mu_);
  accessibility_ = std::move(b);
}

meeting_watcher::WatcherEnv watcher_env(App& app) {
  meeting_watcher::WatcherEnv env;
  // The hub lives as long as the application: the watcher only borrows it.
  env.sink = std::shared_ptr<EventSink>(std::shared_ptr<void>(), &app.events());
  env.clock = system_clock_ptr();
  env.backend = app.accessibility();
  return env;
}

// A second call drops the state it was given, so pointers handed out by state() stay current.
void App::manage(AppState s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (state_) return;  // built once, never replaced
  state_ = std::make_shared<AppState>(std::move(s));
}

// Sets only the secret store, the URL opener and the language model call; the desktop ports are
// filled in by AppState::build.
Services Services::defaults() {
  Services s;
  s.secrets = secret::libsecret_store();
  s.open_url = [](std::string_view url) { return oauth_util::open_url(url); };
  s.llm = [](const LlmRequest& r) {
    return llm::generate_via_sidecar(r.model, r.template_name, r.system, r.user, r.max_tokens, r.max_ctx,
                                     r.deadline_ms);
  };
  return s;
}

AppState AppState::build(db::Db db, Services services, App* app) {
  using S = SlotId;
  constexpr auto A = LockKind::async;
  constexpr auto B = LockKind::blocking;
  // Made ahead of the other slots because the retro manager's recording_active needs it.
  auto audio = AsyncSlot<audio::AudioCapture>::make(S::audio, A, services.capture);

  // The desktop's ports where the services name none; without an application, none.
  auto shortcuts = services.shortcuts;
  auto notifier = services.notifier;
  std::shared_ptr<shell_ports::Tray> tray = services.tray;
  auto window = services.window;
  if (app) {
    if (!shortcuts)
      shortcuts = std::make_shared<shell_gtk::MainThreadShortcuts>(
          app->main_thread(), [app](const shell_ports::ShortcutEvent& ev) { tray::on_global_shortcut(*app, ev); });
    if (!notifier) notifier = std::make_shared<shell_gtk::LibnotifyNotifier>();
    if (!tray) tray = std::make_shared<shell_gtk::TrayPort>();
    if (!window) window = std::make_shared<shell_gtk::MainWindowPort>();
  }
  // The manager needs its tray port at construction and the publisher needs the manager, so the
  // publisher is made first and attached afterwards. A refresh before the attach finds no manager
  // and only passes on to the inner tray.
  auto published = std::make_shared<RetroTrayPublisher>(tray);
  retro::ManagerOptions mo;
  mo.events = app ? app->event_sink() : nullptr;
  mo.host = services.capture.host;
  mo.shortcuts = shortcuts;
  mo.notifier = notifier;
  mo.tray = published;
  mo.window = window;
  // Takes the audio slot's lock for the length of the question, so it must not be asked by code
  // that already holds that lock.
  mo.recording_active = [audio] { return audio.lock()->running(); };
  if (app) mo.spawn = [app](std::function<void()> fn) { app->runtime().spawn_blocking(std::move(fn)); };
  mo.ready_wait_ms = services.retro_ready_wait_ms;
  auto manager = std::make_shared<retro::RetroManager>(std::move(mo));
  published->attach(manager);

  // The initializers are positional and must follow the member order of AppState. A braced list is
  // evaluated from left to right, so the slots read services before it is moved into its shared
  // pointer near the end; the tray and notifier after it come from locals.
  AppState st{
      AsyncSlot<db::Db>::make(S::db, A, std::move(db)),
      audio,
      AsyncSlot<sonvesta::SonvestaCapture>::make(S::sonvesta, A, services.sonvesta),
      AsyncSlot<transcriber::Transcriber>::make(S::transcriber, A, services.speech_engine),
      AsyncSlot<diarizer::Diarizer>::make(S::diarizer, A, services.session_loader),
      AsyncSlot<vision::Quorvane>::make(S::vision, A, services.vision),
      AsyncSlot<calendar::CalendarManager>::make(
          S::calendar, A,
          calendar::CalendarManager::load(paths::data_dir() / "calendars.json", services.secrets, system_clock_ptr())),
      AsyncSlot<std::vector<diarizer::ClusterVoiceprint>>::make(S::last_voiceprints, A),
      AsyncSlot<WorkerSlot>::make(S::streaming, A),
      AsyncSlot<incremental::IncrementalSession>::make(S::incremental, A),
      BlockingSlot<std::optional<PipelineTiming>>::make(S::pipeline_timing, B),
      BlockingSlot<std::vector<vision::VisionObservation>>::make(S::meeting_observations, B),
      AsyncSlot<vision_worker::Worker>::make(S::vision_worker, A),
      BlockingSlot<std::vector<speaker_id::SpeakerSuggestion>>::make(S::pending_suggestions, B),
      BlockingSlot<std::vector<speaker_id::NameHint>>::make(S::pending_name_hints, B),
      BlockingSlot<std::vector<std::string>>::make(S::pending_roster, B),
      AsyncSlot<WorkerSlot>::make(S::watcher, A),
      std::make_shared<meeting_watcher::WatcherShared>(),
      AsyncSlot<mute_guard::MuteGuardSession>::make(S::mute_guard, A),
      AsyncSlot<WorkerSlot>::make(S::roster_tap, A),
      BlockingSlot<roster_tap::RosterTapState>::make(S::roster_state, B),
      BlockingSlot<std::optional<LastFinalize>>::make(S::last_finalize, B),
      BlockingSlot<std::optional<dictionary::BiasStatus>>::make(S::dictionary_bias, B),
      BlockingSlot<std::shared_ptr<retro::RetroManager>>::make(S::retro, B, manager),
      BlockingSlot<std::optional<vision_worker::VisionSummary>>::make(S::vision_summary, B),
      std::make_shared<const Services>(std::move(services)),
      published,
      notifier,
  };
  return st;
}

// Copies the pointer out, so calls on the manager run without the slot's lock.
std::shared_ptr<retro::RetroManager> AppState::retro_manager() const { return *retro.lock(); }

void RetroTrayPublisher::refresh_retro() {
  // The manager is questioned before mu_ is taken, so armed_minutes and active_hotkey wait only
  // for a short copy and never for the manager.
  if (auto m = manager_.lock()) {
    auto snap = m->tray_snapshot();
    auto status = m->status_of();
    std::optional<shell_ports::Shortcut> hk;
    // A hotkey is published only when the manager is armed, the key is active and its text parses;
    // otherwise the tray is told of none.
    if (status.armed && status.hotkey_active && status.hotkey)
      if (auto p = retro::parse_hotkey(*status.hotkey); p.ok()) hk = p.value();
    std::lock_guard<std::mutex> lk(mu_);
    minutes_ = snap ? std::optional<uint32_t>(static_cast<uint32_t>(snap->buffer_min)) : std::nullopt;
    hotkey_ = hk;
  }
  // Comes last, so that the inner tray finds the new values when it reads them.
  if (inner_) inner_->refresh_retro();
}

std::optional<uint32_t> RetroTrayPublisher::armed_minutes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return minutes_;
}

std::optional<shell_ports::Shortcut> RetroTrayPublisher::active_hotkey() const {
  std::lock_guard<std::mutex> lk(mu_);
  return hotkey_;
}

void install_retro_hooks(App& app, const AppState& st) {
  tray::RetroHooks h;
  // Weak pointers keep the hooks from holding the publisher or the manager alive; once those are
  // gone the queries return nothing and the actions do nothing.
  std::weak_ptr<RetroTrayPublisher> pub = st.retro_tray;
  std::weak_ptr<retro::RetroManager> mgr = st.retro_manager();
  h.armed_minutes = [pub] {
    auto p = pub.lock();
    return p ? p->armed_minutes() : std::nullopt;
  };
  h.active_hotkey = [pub] {
    auto p = pub.lock();
    return p ? p->active_hotkey() : std::nullopt;
  };
  // Both may wait for the manager's lock or a ring thread: never on the main thread.
  h.trigger_capture = [&app, mgr](const std::string& entry) {
    app.runtime().spawn_blocking([mgr, entry] {
      if (auto m = mgr.lock()) m->trigger_capture(entry);
    });
  };
  h.disarm_from_menu = [&app, mgr] {
    app.runtime().spawn_blocking([mgr] {
      if (auto m = mgr.lock()) (void)m->disarm_from_menu();
    });
  };
  tray::set_retro_hooks(std::move(h));
}

// ---- start-up ----

void rotate_log(const stdfs::path& log) {
  std::error_code ec;
  auto copy = [&](int n) { return stdfs::path(log.string() + "." + std::to_string(n)); };
  stdfs::remove(copy(3), ec);
  // Runs from the oldest copy down, so no file lands on one still to be moved: .2 becomes .3, then
  // .1 becomes .2, and last the log becomes .1. Errors are ignored, since start-up can go on
  // without old logs.
  for (int n = 2; n >= 1; --n)
    if (stdfs::exists(copy(n), ec)) stdfs::rename(copy(n), copy(n + 1), ec);
  if (stdfs::exists(log, ec)) stdfs::rename(log, copy(1), ec);
}

// Passes the message to the crash handler and ends with status 1. _Exit runs no destructors or
// exit handlers, so standard error is flushed first.
[[noreturn]] void fatal(const std::string& message) {
  log("[startup] ", "fatal: {}", message);
  diagnostics::crash_handler(message.c_str(), nullptr);
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {

// The context is built on a thread with a large stack, joined at once.
AppContext build_context_on_big_stack() {
  struct Job {
    // Starts as an error, so the result is well defined before the thread has written it.
    Result<AppContext> ctx = make_error("not built");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size is the reason for pthreads here: std::thread offers no way to set it.
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->ctx = generate_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  // The thread writes into the local job, so this function must not return before the join.
  pthread_join(th, nullptr);
  if (!job.ctx.ok()) {
    log("[startup] ", "fatal: {}", job.ctx.error().chain());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.ctx).value();
}

// Steps 1-4 of start-up: the log file becomes standard error.
std::optional<stdfs::path> redirect_stderr_to_log() {
  stdfs::path logs = paths::data_dir() / "logs";
  if (!paths::ensure_dir(logs).ok()) return std::nullopt;
  stdfs::path log = logs / diagnostics::kLogFileName;
  // Rotation has to come before the open, whose O_TRUNC would otherwise empty the previous run's
  // log.
  rotate_log(log);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  // If standard error was closed at launch, open may return descriptor 2 itself; closing it would
  // then close the log.
  if (fd != STDERR_FILENO) {
    if (::dup2(fd, STDERR_FILENO) < 0) {
      ::close(fd);
      return std::nullopt;
    }
    ::close(fd);
  }
  return log;
}

void prepare_crash_handling() {
  stdfs::path logs = paths::data_dir() / "logs";
  (void)paths::ensure_dir(logs / "crashes" / "pending");
  (void)paths::ensure_dir(logs / "crashes" / "archived");
  // The folder is set before the handler goes in, so a crash from then on has its place to write.
  diagnostics::set_logs_dir(logs);
  diagnostics::install_crash_handler(kVersion);
}


int serve(const RunOptions& opts, AppContext ctx) {
  // Declared before the application and the server, so it is destroyed after both of them.
  QueueMainThread main;
  App app(main, commands::build_registry(), std::move(ctx));
  app_setup(app);
  LoopbackServer server(app);
  Status st = server.start(opts.port);
  if (!st.ok()) fatal(st.error().chain());
  std::printf("serving %s\n", server.url().c_str());
  // Standard output is buffered when it is a pipe; without the flush a reader would not see the
  // URL while the loop runs.
  std::fflush(stdout);
  log("[startup] ", "serving the front end on http://127.0.0.1:{}/", server.port());
  return main.run();
}

}  // namespace

// Needs a fresh App whose state is not yet managed. The order matters: the database goes into the
// state, and the hooks and background tasks need that state.
void app_setup(App& app, bool desktop) {
  stdfs::path data = paths::data_dir();
  (void)paths::ensure_dir(data);
  auto db = db::Db::open((data / "quennet.sqlite").string());
  if (!db.ok()) fatal("db open: " + db.error().chain());
  Services services = Services::defaults();
  if (desktop) {
    MainThread& main = app.main_thread();
    // GTK dialogs belong to the main thread, so the save dialog gets a way to post its jobs there.
    services.save_dialog =
        std::make_shared<shell_gtk::GtkSaveDialog>([&main](std::function<void()> job) { main.post(std::move(job)); });
  }
  app.manage(AppState::build(std::move(db).value(), std::move(services), &app));
  log("[startup] ", "app state ready");
  install_retro_hooks(app, *app.state());
  if (desktop) enable_autostart_once(data);

  // Start-up tasks, not waited for.
  std::shared_ptr<AppState> state = app.state();
  // The task holds its dependencies and the stop flag by value, so they last as long as its loop.
  app.runtime().spawn([deps = auto_record_deps(app, state), stop = app.stopping()] {
    auto_record::run_loop(deps, system_clock(), *stop);
  });
  app.runtime().spawn([stop = app.stopping()] {
    recordings::retention_sweep(commands::recordings_dir(), system_clock(), *stop);
  });
  meeting_watcher::init_at_startup(watcher_env(app), data, state->watcher.shared_ref(), state->watcher_shared,
                                   state->pending_roster.shared_ref(),
                                   [&app](std::function<void()> task) { app.runtime().spawn(std::move(task)); });
  app.runtime().spawn([state] { backfill_notes_task(*state); });
  app.runtime().spawn([&app, state] { commands::dictionary_autoscan_task(app, *state); });

  // The ledger path is set before the sampler starts, so that its first samples already have a
  // file.
  netmeter::set_ledger_path(data / std::string(netmeter::kLedgerFileName));
  // The sampler keeps the tray's connection count; the tray shows it once it exists.
  netmeter::start_sampler([](bool active, uint32_t n) {
    // No meeting gives no value at all, which differs from an active meeting with 0 connections.
    tray::set_meeting_connections(active ? std::optional<uint32_t>(n) : std::nullopt);
  });
  log("[startup] ", "setup complete");
}

auto_record::Deps auto_record_deps(App& app, std::shared_ptr<AppState> state) {
  App* a = &app;
  auto_record::Deps d;
  d.setting = [](const std::string& key) { return settings::read(key); };
  // Must not be called on the main thread: the posted question could not run while this waits, so
  // the answer would be false after two seconds.
  d.window_in_front = [a] {
    // GTK is asked on its own thread; no answer in time counts as not in front.
    auto answer = std::make_shared<std::promise<bool>>();
    // The posted job shares ownership of the promise, so it can still set it after the wait has
    // timed out.
    auto got = answer->get_future();
    a->main_thread().post([answer] { answer->set_value(desktop::main_window_in_front()); });
    return got.wait_for(std::chrono::seconds(2)) == std::future_status::ready && got.get();
  };
  d.show_window = [a] { a->main_thread().post([] { desktop::show_main_window(); }); };
  d.capture_running = [state] { return state->audio.lock()->running(); };
  d.provider = [a] { return commands::google_provider(*a); };
  d.fetch_events = [state](const calendar::OAuthProvider& p, int64_t from, int64_t to) {
    // Held for the whole fetch, so other users of the calendar wait until it is done.
    auto cal = state->calendar.lock();
    return cal->fetch_events(p, from, to);
  };
  d.emit = [a](const std::string& name, const Json& payload) -> Status {
    a->events().emit(name, payload);
    // The hub's emit reports no result, so this has no failure to pass on.
    return ok();
  };
  return d;
}

void enable_autostart_once(const stdfs::path& data) {
  // The marker makes this a first-launch default only: a user who later switches launch at
  // login off keeps it off.
  const stdfs::path marker = data / ".autostart_defaulted";
  std::error_code ec;
  // An empty data path would put the marker in the current directory, so nothing is done then.
  if (data.empty() || stdfs::exists(marker, ec)) return;
  auto on = autostart::is_enabled();
  // A failed query is treated as off, and enabling is tried.
  if (!on.ok() || !on.value()) {
    auto set = autostart::set_enabled(true);
    if (!set.ok()) log("[tray] ", "default autostart enable failed: {}", set.error().chain());
  }
  // The marker is written even when enabling failed, so the attempt is made on the first launch
  // only.
  stdfs::create_directories(marker.parent_path(), ec);
  (void)fs::write_file_atomic(marker, "1");
}

void backfill_notes_task(AppState& state) {
  // The database lock is held through the whole backfill, so other database work waits for it.
  auto db = state.db.lock();
  auto n = db->backfill_notes_speaker_labels();
  if (!n.ok()) log("[notes] ", "speaker-label backfill failed: {}", n.error().chain());
  else if (n.value() > 0) log("[notes] ", "backfilled speaker labels in {} meeting(s)", n.value());
}

int run(const RunOptions& opts) {
  // A write to a helper or a client that went away must fail, not end the process.
  platform::ignore_sigpipe();
  // The running copy's log is left alone: a second launch hands over and ends before it
  // touches the log folder.
  bool desktop = !opts.serve && window::init_toolkit();
  // The callback runs on the listener's thread, so it posts to GTK's thread. A request that comes
  // before the window exists does nothing, because show_main_window finds no window.
  if (desktop && !instance::claim(instance::default_path(),
                                  [] { window::GtkMainThread().post([] { desktop::show_main_window(); }); }))
    return 0;
  auto log_path = redirect_stderr_to_log();
  // Comes after the redirection, so the earlier log has been rotated away before this run reports
  // anything.
  prepare_crash_handling();
  log("[startup] ", "speech engine: whisper.cpp CPU build (no GPU acceleration); the notes "
                    "language model runs in the outside program orvendel");
  if (log_path) log("[startup] ", "stderr redirected to log file: {}", log_path->string());
  else log("[startup] ", "stderr log-file redirect unavailable; using inherited stderr");
  AppContext ctx = build_context_on_big_stack();
  if (!desktop) {
    if (!opts.serve) log("[startup] ", "no display available; serving on loopback instead");
    return serve(opts, std::move(ctx));
  }
  window::GtkMainThread main;
  App app(main, commands::build_registry(), std::move(ctx));
  // State and tray hooks are in place before the window and the tray are created.
  app_setup(app, true);
  auto win = window::MainWindow::create(app);
  if (!win.ok()) fatal("building the application failed: " + win.error().chain());
  window::MainWindow* w = win.value().get();
  // Set before the close handler and the tray, whose hide and show actions do nothing without it.
  desktop::set_main_window(w->widget());
  // The raw pointer stays valid because win owns the window until run returns.
  w->on_close([&app, w] { desktop::on_close_requested(app, [w](desktop::PageAnswer done) { w->ask_page(desktop::kFirstCloseEvent, std::move(done)); }); });
  tray::start(app, w->widget());
  return window::run_loop();
}

}  // namespace tq::app
