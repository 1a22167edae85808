// Record start and stop, and the capture watchdog. Locks are taken one at a time; the
// nestings are audio→sonvesta (a failed microphone start), db→transcriber (the glossary
// prompt), incremental→transcriber (inside incremental::start), mute_guard→db and
// mute_guard→diarizer (Dezo Dovid's arming), and the blocking roster state under the roster
// tap's slot at stop.
#include "app/commands/recording.hpp"

#include <cmath>
#include <limits>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "audio/catalog.hpp"
#include "audio/dictionary.hpp"
#include "audio/incremental.hpp"
#include "audio/models.hpp"
#include "audio/streaming.hpp"
#include "audio/sys_audio_health.hpp"
#include "awareness/meeting_watcher.hpp"
#include "awareness/mute_guard.hpp"
#include "awareness/roster_tap.hpp"
#include "awareness/vision_worker.hpp"
#include "core/diagnostics.hpp"
#include "core/netmeter.hpp"
#include "core/session.hpp"
#include "core/sidecar.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/thread.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

namespace {

// An absent value becomes a JSON null, so the key is present in the object either way.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string path_text(const stdfs::path& p) { return p.string(); }

constexpr const char* kOwnerProfile = "__owner__";
// Embeddings from different models cannot be compared, so a voiceprint stored under another tag is
// treated as missing. Changing this tag makes stored owner profiles unusable until they are made
// again.
constexpr const char* kEmbedderTag = "wespeaker-ecapa512-lm";

// Meeting-window vision, when the helper is there.
void start_vision(app::App& app, app::AppState& st) {
  // A missing helper only costs the vision feature: it is logged, and the recording goes on.
  const std::string helper = st.services ? st.services->quorvane_name : "quorvane";
  auto program = sidecar::resolve_path(std::nullopt, helper);
  if (!program.ok()) {
    log("[vision] ", "autocapture skipped: sidecar not found: {}", program.error().message());
    return;
  }
  // The model paths are looked up before the worker slot is locked, so the lock covers the start
  // alone.
  auto vlm = vision_worker::resolve_vlm_paths();
  auto worker = st.vision_worker.lock();
  vision_worker::start(*worker, st.vision.shared_ref(), st.meeting_observations.shared_ref(),
                       st.pending_roster.shared_ref(), program->string(), std::move(vlm), app.event_sink().get());
}

// The owner's voiceprint when it was made with the current embedder; the first profile of
// that name decides.
std::optional<std::vector<float>> owner_voiceprint(db::Db& db) {
  auto profiles = db.list_speaker_profiles();
  if (!profiles.ok()) return std::nullopt;
  for (auto& p : profiles.value()) {
    if (p.name != kOwnerProfile) continue;
    if (p.embedder_tag != kEmbedderTag || p.embedding.empty()) return std::nullopt;
    return std::move(p.embedding);
  }
  return std::nullopt;
}

// Dezo Dovid: armed for this recording, or told why not.
void arm_mute_guard(app::App& app, app::AppState& st, const stdfs::path& mic_path) {
  // The session stays locked to the end of this function, and the database and diarizer locks are
  // taken inside it, one after the other. Code elsewhere must not take the session lock while
  // holding either of them, or the two could wait on each other.
  const stdfs::path data = paths::data_dir();
  bool guard_on = false;
  if (auto p = mute_guard::settings_path(data)) guard_on = mute_guard::load_settings(*p);
  auto session = st.mute_guard.lock();
  // A guard that still has a worker is left exactly as it is, with its own core and stop flag.
  if (session->worker) {
    log("[mute-guard] ", "start skipped: already running");
    return;
  }
  session->armed = false;
  // Each arming gets a new core, so nothing counted during an earlier recording carries over. It
  // is made even when the guard stays unarmed, because the status event below reads it.
  session->core = std::make_shared<Locked<mute_guard::GuardCore>>();
  bool watcher_on = false;
  if (auto p = meeting_watcher::settings_path(data)) watcher_on = meeting_watcher::load_settings(*p);

  std::optional<std::string> reason;
  std::optional<std::vector<float>> owner;
  // The first obstacle found is the one reported. With the guard and watcher on but neither
  // voiceprint nor speaker models present, the reason is "no_voiceprint", and the models are
  // mentioned only once that is solved.
  if (!guard_on) {
    reason = "disabled";
  } else if (!watcher_on) {
    reason = "watcher_disabled";
  } else {
    {
      auto db = st.db.lock();
      owner = owner_voiceprint(*db);
    }
    bool models_unset = false;
    {
      auto d = st.diarizer.lock();
      // start_recording fills in cached speaker model paths in step 9, so that step has to come
      // before the arming in step 13. Otherwise the models would look missing here.
      models_unset = !d->segmentation_path() || !d->embedding_path();
    }
    if (!owner) reason = "no_voiceprint";
    else if (models_unset) reason = "speaker_models_missing";
  }

  EventSink& events = app.events();
  if (reason) {
    // The reason is stored even when no event goes out, and it stays after the recording stops.
    session->reason = reason;
    // Switched off is the user's choice, not news.
    if (*reason == "disabled") return;
    log("[mute-guard] ", "not armed: {}", *reason);
    // The core is read while the event is built, so its mutex is held around the call.
    std::lock_guard<std::mutex> lk(session->core->mu);
    mute_guard::emit_guard_status(events, false, reason, session->core->value);
    return;
  }

  // Reaching this point means no reason was found, so the owner embedding is present and can be
  // moved out below.
  session->reason.reset();
  session->armed = true;
  session->stop = std::make_shared<StopFlag>();
  mute_guard::WorkerParams params;
  params.mic_wav = mic_path;
  params.owner_embedding = std::move(*owner);
  params.watcher = st.watcher_shared;
  params.core = session->core;
  params.stop = session->stop;
  // The diarizer is locked anew for each chunk, so between chunks other users can take it.
  params.embed = [diarizer = st.diarizer](std::span<const float> samples) {
    auto d = diarizer.lock();
    return d->embed_chunk(samples);
  };
  params.notifier = st.notifier;
  params.sink = app.event_sink();
  params.clock = system_clock_ptr();
  try {
    // The thread gets its own copy of the parameters, and with it shares in the core, the stop
    // flag and the sink, since the local ones end with this function.
    session->worker.emplace(spawn_named("tarnquill-muteguard", [params] { mute_guard::worker_loop(params); }));
  } catch (const std::system_error& e) {
    // No thread to spare: the recording goes on unguarded.
    session->armed = false;
    // With armed back to false, stop_recording will not announce the end of a guard that never
    // ran.
    log("[mute-guard] ", "not armed: the worker thread could not start: {}", e.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lk(session->core->mu);
    mute_guard::emit_guard_status(events, true, std::nullopt, session->core->value);
  }
  log("[mute-guard] ", "armed (owner gate + watcher mute stream)");
}

// The roster tap, over a fresh roster.
void start_roster_tap(app::AppState& st) {
  // The reset lock is a temporary that is released at the end of this statement, before the tap's
  // slot is taken. A tap that is already running is kept, but its roster starts empty too.
  st.roster_state.lock()->reset();
  auto slot = st.roster_tap.lock();
  if (slot->running()) return;
  slot->start("tarnquill-roster-tap", [watcher = st.watcher_shared, roster = st.roster_state.shared_ref()](StopFlagPtr f) {
    roster_tap::worker_loop(watcher, roster, std::move(f), system_clock_ptr());
  });
}

}  // namespace

Json CaptureHandles::to_json() const {
  Json j = Json::object();
  j["mic_path"] = mic_path;
  j["sys_path"] = opt_json(sys_path);
  j["warning"] = opt_json(warning);
  j["session_id"] = session_id;
  return j;
}

Json StopResult::to_json() const {
  Json j = Json::object();
  j["mic_path"] = opt_json(mic_path);
  j["sys_path"] = opt_json(sys_path);
  return j;
}

// Only a microphone that does not start makes this fail. Trouble with system audio, models,
// glossary, vision, guard or manifest is logged or reported, and the recording goes on. The
// capture steps come first because later steps need the file paths they return.
Result<CaptureHandles> start_recording(app::App& app, app::AppState& st, const std::optional<std::string>& whisper_id,
                                       const std::optional<std::string>& language,
                                       std::optional<std::vector<int16_t>> pre_roll) {
  const stdfs::path dir = recordings_dir();
  // The count has to be read now, because step 4 moves the samples away.
  const uint64_t pre_samples = pre_roll ? pre_roll->size() : 0;
  // The samples are at 16 kHz: 40,000 of them make 2500 ms.
  const uint64_t pre_ms = pre_samples * 1000 / 16000;

  // 1. An armed buffer would hold the microphone the recording needs.
  if (!pre_roll) st.retro_manager()->suspend_for_session();

  // 2. One time origin for both tracks.
  const int64_t epoch_ms = now_ms();

  // 3. System audio.
  std::optional<stdfs::path> sys_path;
  std::optional<std::string> warning;
  {
    auto sv = st.sonvesta.lock();
    // The system capture gets only the length of the pre-roll, while the microphone gets the
    // samples themselves. Both get the same epoch, which lets the two tracks be lined up.
    auto r = sv->start(dir, epoch_ms, pre_samples);
    if (r.ok()) {
      sys_path = r.value();
    } else {
      // The warning travels back in the handles, so the user learns that only one track is
      // running.
      warning = fmt::format("System audio could not start ({}). Only your microphone is being recorded.",
                            r.error().message());
      log("[audio] ", "system audio could not start: {}", r.error().chain());
    }
  }

  // 4. Microphone.
  stdfs::path mic_path;
  {
    auto mic = st.audio.lock();
    auto r = mic->start(dir, epoch_ms, std::move(pre_roll));
    if (!r.ok()) {
      // Only the system capture this call started is undone.
      if (sys_path) {
        auto sv = st.sonvesta.lock();
        if (auto stopped = sv->stop()) {
          // The file just begun belongs to a recording that never came about, so it is deleted. An
          // error in doing so is ignored, and the microphone's error is the one returned.
          std::error_code ec;
          stdfs::remove(*stopped, ec);
        }
      }
      log("[audio] ", "microphone could not start: {}", r.error().chain());
      return Error(r.error().message());
    }
    mic_path = r.value();
  }
  netmeter::session_begin();

  // 5. Speech model: loaded now, while both captures already record.
  if (whisper_id && !whisper_id->empty()) {
    // An unknown id or a model that is not in the cache skips this step and leaves the
    // transcriber's path as it was.
    if (auto entry = catalog::whisper_by_id(*whisper_id)) {
      const stdfs::path data = paths::data_dir();
      if (!data.empty() && models::is_cached(data, entry->file)) {
        const stdfs::path model = models::cache_path(data, entry->file);
        {
          // This lock has to end before the pool task runs: that task locks the same transcriber,
          // and waiting for it with the lock held would never finish.
          auto t = st.transcriber.lock();
          auto current = t->model_path();
          if (!current || *current != model) t->set_model_path(model);
        }
        auto transcriber = st.transcriber;
        Status loaded = app.runtime().block_on([transcriber] { return transcriber.lock()->ensure_loaded(); });
        if (!loaded.ok()) log("[streaming] ", "model pre-load failed (will lazy-load): {}", loaded.error().chain());
      }
    }
  }

  // 6. Language.
  st.transcriber.lock()->set_language(language);

  // 7. Glossary prompt.
  {
    // The database stays locked until the prompt is set, which gives the order database, then
    // transcriber.
    auto db = st.db.lock();
    auto built = dictionary::prompt_from_db(*db);
    if (built.ok()) {
      st.transcriber.lock()->set_initial_prompt(built.value().prompt);
    } else {
      log("[dictionary] ", "live prompt build failed (unbiased): {}", built.error().chain());
      // Clears the prompt, so that a failed build does not leave the one from an earlier recording
      // in use.
      st.transcriber.lock()->set_initial_prompt(std::nullopt);
    }
  }

  // 8. Live partials.
  {
    auto slot = st.streaming.lock();
    // Comes after steps 5 to 7, so the partials begin with the model, language and glossary prompt
    // of this recording.
    streaming::start(app.event_sink(), *slot, st.transcriber.shared_ref(), mic_path, sys_path);
  }

  // 9. Speaker models, when both are in the cache and not yet set.
  bool both_set = false;
  {
    auto d = st.diarizer.lock();
    // Only the answer leaves this block. The cache is then checked without the lock, which is
    // taken again to set the paths.
    both_set = d->segmentation_path() && d->embedding_path();
  }
  if (!both_set) {
    const stdfs::path data = paths::data_dir();
    // Both files must be there. With just one cached, neither path is set and the state stays as
    // it was.
    if (!data.empty() && models::is_cached(data, diarizer::kSegmentationFile) &&
        models::is_cached(data, diarizer::kEmbeddingFile)) {
      auto seg = models::cache_path(data, diarizer::kSegmentationFile);
      auto emb = models::cache_path(data, diarizer::kEmbeddingFile);
      auto d = st.diarizer.lock();
      d->set_paths(seg, emb);
      d->set_state(diarizer::State::ready());
    }
  }

  // 10. Chunked transcription while the recording runs.
  {
    auto inc = st.incremental.lock();
    incremental::start(*inc, st.transcriber.shared_ref(), st.diarizer.shared_ref(), mic_path, sys_path);
  }

  // 11. Meeting-window vision.
  start_vision(app, st);

  // 12. The watcher tells its subscribers a recording runs.
  st.watcher_shared->recording.store(true, std::memory_order_release);

  // 13. Dezo Dovid.
  arm_mute_guard(app, st, mic_path);

  // 14. Roster tap; the roster's reset holds no async lock.
  start_roster_tap(st);

  // 15. The watchdog watches the system track, so it runs only with one.
  if (sys_path) {
    WatchdogIo io;
    if (st.services && st.services->watchdog_clock) io.clock = st.services->watchdog_clock;
    io.stop = app.stopping();
    // The task shares the sink and both captures, but holds the frontend by reference, so the app
    // has to outlive it. stop_recording does not signal it: the watchdog sees at its next look
    // that the microphone has stopped, or that the app is stopping.
    app.runtime().spawn([events = app.event_sink(), &frontend = app.frontend(), audio = st.audio,
                         sonvesta = st.sonvesta, sys = path_text(*sys_path), mic = path_text(mic_path), io] {
      capture_watchdog(events, frontend, audio, sonvesta, sys, mic, io);
    });
  }

  // 16. Crash-recovery manifest; its start is read now, not at the capture epoch.
  const std::string session_id = random::uuid_v4();
  int64_t now_s = now_secs();
  if (now_s < 0) now_s = 0;
  // The pre-roll was spoken before this call, so the start is moved back by its whole seconds:
  // 2500 ms gives 2, and a clock at 1000 s is stored as 998.
  const int64_t started_at = now_s - static_cast<int64_t>(pre_ms / 1000);
  auto manifest = session::SessionManifest::create(session_id, path_text(mic_path),
                                                   sys_path ? std::optional<std::string>(path_text(*sys_path))
                                                            : std::nullopt,
                                                   started_at, "");
  // Without a manifest the recording still runs, so the failure is recorded as an app error and
  // not returned.
  if (Status w = session::write(dir, manifest); !w.ok())
    diagnostics::record_app_error("session-manifest",
                                  fmt::format("failed to write session manifest at start: {}", w.error().chain()));

  // 17.
  CaptureHandles h;
  h.mic_path = path_text(mic_path);
  if (sys_path) h.sys_path = path_text(*sys_path);
  h.warning = warning;
  h.session_id = session_id;
  return h;
}

// Stops the workers that follow the tracks first and the two captures last, so the files stay live
// until their readers have been joined. Stopping with nothing running is not an error: the paths
// are simply null.
StopResult stop_recording(app::App& app, app::AppState& st) {
  auto& rt = app.runtime();
  // Each join waits on the blocking pool while this task holds only that step's slot.
  {
    auto slot = st.streaming.lock();
    rt.block_on([&] { streaming::stop(*slot); });
  }
  {
    auto session = st.mute_guard.lock();
    // Runs whether or not the guard was armed; the status event below goes out only if it was.
    rt.block_on([&] { session->stop_worker(); });
    // The reason record start stored stays for the status.
    if (session->armed) {
      session->armed = false;
      std::lock_guard<std::mutex> lk(session->core->mu);
      mute_guard::emit_guard_status(app.events(), false, std::nullopt, session->core->value);
    }
  }
  st.watcher_shared->recording.store(false, std::memory_order_release);
  {
    auto slot = st.roster_tap.lock();
    // The tap is joined before the roster is finalized, so it can add nothing afterwards.
    rt.block_on([&] { slot->stop(); });
    st.roster_state.lock()->finalize(meeting_watcher::now_ms(system_clock()));
  }
  std::optional<vision_worker::VisionSummary> summary;
  {
    auto worker = st.vision_worker.lock();
    summary = rt.block_on([&] { return vision_worker::stop(*worker); });
  }
  // A recording whose worker never ran leaves the last summary in place.
  if (summary) *st.vision_summary.lock() = std::move(summary);
  {
    auto inc = st.incremental.lock();
    // Joined while both captures still run, because this worker was started on their files.
    rt.block_on([&] { incremental::stop(*inc); });
  }
  StopResult out;
  {
    auto mic = st.audio.lock();
    // An empty path means the microphone had nothing to hand over.
    if (auto p = rt.block_on([&] { return mic->stop(); })) out.mic_path = path_text(*p);
  }
  {
    auto sv = st.sonvesta.lock();
    if (auto p = rt.block_on([&] { return sv->stop(); })) out.sys_path = path_text(*p);
  }
  // The buffer may want the microphone again, so it resumes only after the microphone capture has
  // stopped.
  st.retro_manager()->resume_after_session();
  return out;
}

// ---- capture watchdog ----

float tail_dbfs(const std::vector<float>& samples) {
  // No samples count as silence. Minus infinity lies below every threshold, so callers need no
  // special case.
  if (samples.empty()) return -std::numeric_limits<float>::infinity();
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  double mean = sum / static_cast<double>(samples.size());
  // Written as a negation so that NaN, which fails every comparison, is caught along with zero
  // before the logarithm.
  if (!(mean > 0)) return -std::numeric_limits<float>::infinity();
  // Ten times the logarithm of the mean square equals twenty times that of the RMS. A steady 0.1
  // has a mean square of 0.01 and gives about -20 dBFS.
  return static_cast<float>(10.0 * std::log10(mean));
}

namespace {

// The watchdog only notices things when it looks, so a limit is reported at the first look past
// it. The 15 s limit for "waiting" shows up at about 20 s.
constexpr int64_t kLookMs = 10'000;
// kAudible decides whether a track counts as active. The other two only choose the wording of the
// restart log.
constexpr float kAudible = -60.0f, kMicActive = -50.0f, kDigitalSilence = -90.0f;
// Waiting and lost concern the system track alone, idle and ended the silence of both tracks. Idle
// must stay shorter than ended, as both are measured from the same starting point.
constexpr int64_t kWaitingMs = 15'000, kLostMs = 60'000, kIdleMs = 600'000, kEndedMs = 1'200'000;

// Remembers where the last read ended, so each look measures the sound that came after the one
// before.
struct TailReader {
  stdfs::path path;
  uint64_t pos = 0;
  float read(const WatchdogIo& io) {
    // A failed read looks like silence and leaves the position alone, so the next look tries again
    // from the same sample.
    auto r = io.read_live(path, pos);
    if (!r.ok()) return -std::numeric_limits<float>::infinity();
    pos = r.value().next_sample;
    return tail_dbfs(r.value().samples);
  }
};

void emit_watchdog(EventSink& events, const char* state, uint64_t silent_for_ms) {
  Json p = Json::object();
  p["state"] = state;
  p["silent_for_ms"] = silent_for_ms;
  events.emit(kWatchdogEvent, p);
}

void emit_health(EventSink& events, const char* state, uint64_t dead_for_ms, uint8_t attempt) {
  Json p = Json::object();
  p["state"] = state;
  p["dead_for_ms"] = dead_for_ms;
  p["attempt"] = attempt;
  events.emit(kSysHealthEvent, p);
}

// Guards the unsigned result: a start later than now gives 0 and not a huge number.
uint64_t since(int64_t now, int64_t then) { return now > then ? static_cast<uint64_t>(now - then) : 0; }

}  // namespace

void capture_watchdog(const std::shared_ptr<EventSink>& events, app::FrontendEvents& frontend,
                      app::AsyncSlot<audio::AudioCapture> audio, app::AsyncSlot<sonvesta::SonvestaCapture> sonvesta,
                      const std::string& sys_path, const std::string& mic_path, WatchdogIo io) {
  // The listeners only raise these flags, and the loop takes them down at its next look. Several
  // requests between two looks therefore count as one.
  auto keep = std::make_shared<std::atomic<bool>>(false);
  auto retry = std::make_shared<std::atomic<bool>>(false);
  const int keep_id = frontend.listen(kWatchdogKeepEvent, [keep](const Json&) { keep->store(true); });
  const int retry_id = frontend.listen(kSysRetryEvent, [retry](const Json&) { retry->store(true); });
  // The loop is left only by break, so that this runs and no listener stays registered after the
  // task has ended.
  auto finish = [&] {
    frontend.unlisten(keep_id);
    frontend.unlisten(retry_id);
  };

  // The times kept below are milliseconds since this moment, which is why the silences can start
  // at 0.
  const int64_t start = io.clock->mono_ms();
  TailReader sys{sys_path}, mic{mic_path};
  bool fault_reported = false, sys_ever_loud = false, activity_seen = false;
  bool idle_armed = true, ended_armed = true;
  // Both silences count from the task's start until a look says otherwise.
  std::optional<int64_t> sys_silent_since = 0, both_silent_since = 0, keep_time;
  enum class Reported { none, waiting, lost } reported = Reported::none;
  sys_audio_health::SysLivenessWatchdog tracker;
  // Limits how many restarts of the system capture the tracker may ask for by itself.
  tracker.max_attempts = 3;
  const stdfs::path own_mic = mic_path;

  for (;;) {
    // 1.
    if (io.clock->sleep_for(kLookMs, io.stop.get())) break;
    // 2. This recording's microphone capture still runs.
    {
      // This check is how the task learns that its recording is over. Comparing the path matters
      // when a new recording started between two looks: the microphone runs again, but into
      // another file, and that one has its own watchdog.
      auto a = audio.lock();
      auto cur = a->current_path();
      if (!a->running() || !cur || *cur != own_mic) break;
    }
    // 3.
    if (!fault_reported) {
      // Each lock is released before the next is taken. When both captures have a fault, the
      // microphone's is the one logged.
      std::optional<std::string> fault = audio.lock()->capture_error();
      std::optional<std::string> sys_fault = sonvesta.lock()->capture_error();
      if (!fault) fault = sys_fault;
      if (fault) {
        fault_reported = true;
        log("[watchdog] ", "capture fault detected: {} — emitting {} lost", *fault, kWatchdogEvent);
        // Sent once per recording, with the time since the watchdog started and not a length of
        // silence. It leaves the reported state alone, so the silence checks below still send
        // their own events.
        emit_watchdog(*events, "lost", since(io.clock->mono_ms(), start));
      }
    }
    // 4.
    const int64_t now = io.clock->mono_ms() - start;
    // Both tracks are read at every look, even when one would settle the matter, so that their
    // positions advance together.
    const float sys_db = sys.read(io);
    const float mic_db = mic.read(io);
    // 5.
    if (retry->exchange(false)) tracker.grant_retry();
    // 6.
    auto v = tracker.tick(static_cast<uint64_t>(now < 0 ? 0 : now), sys_db, mic_db);
    using K = sys_audio_health::LivenessVerdict::Kind;
    const double v_secs = static_cast<double>(v.silent_for_ms) / 1000.0;
    if (v.kind == K::Restarting) {
      // The reason is only for the log; whether to restart was decided by the tracker.
      const char* reason = mic_db >= kMicActive           ? "mic active"
                           : mic_db < kDigitalSilence ? "mic ALSO digitally silent (uncorroborated path)"
                                                      : "mic present but quiet";
      log("[sysaudio-health] ", "system track digitally silent for {:.0f}s, {} ({:.1f} dBFS) — restarting capture, attempt {}",
          v_secs, reason, mic_db, v.attempt);
      // This asks for a restart and does not show that it worked. The event goes out even when the
      // request is refused, and later looks tell whether sound came back.
      Status r = sonvesta.lock()->request_restart();
      if (!r.ok()) log("[sysaudio-health] ", "restart request failed: {}", r.error().chain());
      emit_health(*events, "restarting", v.silent_for_ms, v.attempt);
    } else if (v.kind == K::Dead) {
      log("[sysaudio-health] ", "system audio DEAD after {:.0f}s and {} restart attempts — warning the user", v_secs,
          v.attempt);
      emit_health(*events, "dead", v.silent_for_ms, v.attempt);
    } else if (v.kind == K::Recovered) {
      log("[sysaudio-health] ", "system audio RECOVERED after {:.0f}s", v_secs);
      emit_health(*events, "recovered", v.silent_for_ms, 0);
    }
    // 7.
    if (keep->exchange(false)) {
      // The user wants to go on, so both reports may fire again and the quiet time is counted from
      // now.
      idle_armed = ended_armed = true;
      keep_time = now;
    }
    // 8-10.
    std::vector<std::pair<const char*, uint64_t>> reports;
    // Reports are gathered first and sent at the end of the look, in the order they were found.
    bool activity = false;
    if (sys_db >= kAudible) {
      sys_ever_loud = true;
      sys_silent_since.reset();
      // "ok" is sent only to take back an earlier "waiting" or "lost"; a track that was fine all
      // along sends nothing.
      if (reported != Reported::none) {
        reported = Reported::none;
        reports.emplace_back("ok", 0);
      }
      activity = true;
    } else {
      if (sys_silent_since) {
        const uint64_t silent_for = since(now, *sys_silent_since);
        // Whether the track was ever loud chooses the report: "lost" after 60 s if it was,
        // "waiting" after 15 s if it was not. The reported state keeps either from being repeated
        // at each look.
        if (sys_ever_loud && silent_for >= static_cast<uint64_t>(kLostMs) && reported != Reported::lost) {
          reported = Reported::lost;
          reports.emplace_back("lost", silent_for);
        } else if (!sys_ever_loud && silent_for >= static_cast<uint64_t>(kWaitingMs) && reported == Reported::none) {
          reported = Reported::waiting;
          reports.emplace_back("waiting", silent_for);
        }
      } else {
        // Silence after sound is counted from the first quiet look. Loud at 100 s and quiet at 110
        // s stores 110, so "lost" follows at 170 s with 60,000 ms.
        sys_silent_since = now;
      }
      // With the system track quiet, an audible microphone is enough to keep the meeting active.
      activity = mic_db >= kAudible;
    }
    if (activity) {
      // New sound arms both reports again, so each later stretch of silence can be reported
      // afresh.
      activity_seen = idle_armed = ended_armed = true;
      both_silent_since.reset();
      keep_time.reset();
    } else {
      if (!both_silent_since) both_silent_since = now;
      // Before any sound has been heard, neither "idle" nor "ended" is sent, however long the
      // silence lasts.
      if (activity_seen) {
        // The later of the two moments counts. With silence since 100 s and a keep request handled
        // at 720 s, "idle" comes again at 1320 s: 600 s of quiet since the request, while the
        // event carries the full 1220 s of silence.
        const int64_t base = keep_time ? std::max(*keep_time, *both_silent_since) : *both_silent_since;
        const uint64_t quiet_for = since(now, base);
        const uint64_t silent_for = since(now, *both_silent_since);
        if (quiet_for >= static_cast<uint64_t>(kIdleMs) && idle_armed) {
          idle_armed = false;
          reports.emplace_back("idle", silent_for);
        }
        // Not tied to the idle check, so a very late look can send both reports, "idle" first.
        if (quiet_for >= static_cast<uint64_t>(kEndedMs) && ended_armed) {
          ended_armed = false;
          reports.emplace_back("ended", silent_for);
        }
      }
    }
    // 11.
    for (const auto& [state, silent_for] : reports) {
      log("[watchdog] ", "{} t={:.0f}s silent_for={:.0f}s (tail window: sys {:.1f} dBFS, mic {:.1f} dBFS) — emitting {}",
          state, static_cast<double>(now) / 1000.0, static_cast<double>(silent_for) / 1000.0, sys_db, mic_db,
          kWatchdogEvent);
      emit_watchdog(*events, state, silent_for);
    }
  }
  finish();
}

// ---- commands ----

void register_recording(Registry& r) {
  r.add({"audio_start", Mode::async, {opt_text("whisperId"), opt_text("language")}, [](Ctx& c, const Args& a) {
           // No pre-roll is passed, which makes start_recording suspend the armed buffer first. A
           // missing system track still resolves, with its warning in the handles.
           auto h = start_recording(c.app, c.state, a.opt_text("whisperId"), a.opt_text("language"), std::nullopt);
           if (!h.ok()) return Outcome::reject(h.error().message());
           return Outcome::resolve(h.value().to_json());
         }});
  // Resolves even when nothing was being recorded; both paths are null then.
  r.add({"audio_stop", Mode::async, {}, [](Ctx& c, const Args&) {
           return Outcome::resolve(stop_recording(c.app, c.state).to_json());
         }});
}

}  // namespace tq::commands
