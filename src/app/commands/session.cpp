// The end of one recording's life: its finalisation, the crash-recovery manifest kept current
// and retired, and the recovery of a recording a crash or a quit left on disk.
#include "app/commands.hpp"
#include "app/commands/finalize.hpp"
#include "app/commands/notes.hpp"
#include "app/lib.hpp"
#include "audio/transcriber.hpp"
#include "core/diagnostics.hpp"
#include "core/recordings.hpp"
#include "core/session.hpp"
#include "notes/receipts.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

namespace {

// Turns recorded tracks into text and, for a recording left on disk, into a stored meeting. That
// recovery reads the manifest, measures the microphone track, transcribes, picks a transcript,
// polishes it if asked, saves the meeting and its segments, and clears the manifest last. An error
// return on the way leaves the manifest in place, so the recovery can be tried again. The other
// commands transcribe given tracks, update a manifest or clear it.
constexpr const char* kNoSpeech = "No speech was detected in this recording.";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Only the microphone track, the transcription and the meeting's save can fail the recovery once
// the manifest is read. A missing system track, a failed polish or unsaved segments cost only
// their own part.
Result<Json> finalize_from_disk(app::App& app, app::AppState& st, const Args& a) {
  const std::string id = a.text("sessionId");
  const stdfs::path dir = recordings_dir();
  // 1-3.
  auto m = session::read_by_id(dir, id);
  if (!m.ok()) return make_error("no session manifest for {}: {}", id, m.error().message());
  const session::SessionManifest manifest = m.value();
  if (!manifest.mic_path) return make_error("session has no mic recording");
  std::error_code ec;
  if (!stdfs::exists(*manifest.mic_path, ec) || ec) return make_error("mic wav missing on disk: {}", *manifest.mic_path);
  std::optional<std::string> sys;
  // A system track that has gone missing is dropped, and the recovery goes on with the microphone
  // alone.
  if (manifest.sys_path && stdfs::exists(*manifest.sys_path, ec)) sys = manifest.sys_path;

  // 4-5. The track's level decides what an empty transcript means.
  const std::string mic = *manifest.mic_path;
  // The job takes its own copy of the path and returns two numbers, so the decoded samples are
  // freed on the pool and never reach this thread.
  auto measured = app.runtime().block_on([mic]() -> Result<std::pair<bool, int64_t>> {
    auto samples = transcriber::read_wav_as_f32(mic);
    if (!samples.ok()) return std::move(samples).error();
    auto [level, active_pct] = transcriber::track_activity_report(samples.value());
    // Both limits must hold: 3% activity at -70 dBFS is silent, but 3% at -40 is not, since a few
    // loud words may be speech.
    const bool silent = active_pct <= 5.0f && level <= -60.0f;
    // Whole seconds at 16,000 samples each, rounded down: 40,000 samples give 2.
    return std::pair<bool, int64_t>{silent, static_cast<int64_t>(samples.value().size() / 16000)};
  });
  if (!measured.ok()) return make_error("read mic wav: {}", measured.error().message());
  const auto [silent, duration_secs] = measured.value();

  // 6.
  FinalizeRequest req;
  req.whisper_model_id = a.text("whisperModelId");
  req.mic_path = mic;
  req.sys_path = sys;
  req.language = a.opt_text("language");
  // Diarization is asked for only when the system track is still there.
  req.diarize = a.boolean("diarize") && sys.has_value();
  std::string fresh;
  auto done = finalize_recording(app, st, req);
  if (done.ok()) {
    fresh = done.value();
  } else {
    // A failed transcription ends the recovery only if the manifest has no incremental transcript
    // to fall back on. Otherwise fresh stays empty and the choice below works with the saved text.
    const std::string e = done.error().message();
    diagnostics::record_app_error("session-finalize", fmt::format("recovery transcription failed: {}", e));
    if (blank(manifest.incremental_transcript)) return make_error("transcription failed: {}", e);
  }

  // 7.
  auto choice = session::choose_transcript(fresh, manifest.incremental_transcript, !silent);
  std::string transcript;
  switch (choice.kind) {
    case session::TranscriptChoice::Kind::Fresh:
    case session::TranscriptChoice::Kind::Incremental: transcript = choice.text; break;
    case session::TranscriptChoice::Kind::Silent: transcript = kNoSpeech; break;
    // The track had sound but neither source gave text. The meeting is still saved, with the same
    // wording as a silent one, and the recorded error keeps the two cases apart.
    case session::TranscriptChoice::Kind::Empty:
      diagnostics::record_app_error("session-finalize", "non-silent audio produced no transcript on recovery");
      transcript = kNoSpeech;
      break;
  }

  // 8. A failed polish leaves the notes empty and is not reported: the transcript is saved.
  std::string enhanced;
  const auto llm_id = a.opt_text("llmModelId");
  const auto prompt = a.opt_text("enhanceSystemPrompt");
  // kNoSpeech doubles as a marker here: comparing with it keeps the placeholder sentence from
  // being sent to the model as if it were a transcript.
  if (llm_id && prompt && transcript != kNoSpeech) {
    PolishRequest polish;
    polish.system_prompt = *prompt;
    polish.transcript = transcript;
    polish.model_id = llm_id;
    if (auto notes = polish_notes(app, st, polish); notes.ok()) enhanced = std::move(notes).value();
  }

  // 9-10.
  db::Meeting meeting;
  // The meeting gets a new id, separate from the session's, so the manifest is cleared by id and
  // the segments are saved under meeting.id.
  meeting.id = random::uuid_v4();
  meeting.title = blank(manifest.title_hint) ? std::string("Recovered meeting") : manifest.title_hint;
  meeting.started_at = manifest.started_at;
  // Counted from the microphone track's length, because nothing recorded when the session really
  // ended: a start of 1000 and 90 seconds of samples give 1090.
  meeting.ended_at = manifest.started_at + duration_secs;
  meeting.transcript = transcript;
  meeting.enhanced_notes = enhanced;

  // 11.
  {
    auto db = st.db.lock();
    // A failed save returns before the manifest is cleared, so the recording can still be
    // recovered.
    if (Status up = db->upsert(meeting); !up.ok()) return make_error("{}", up.error().message());
  }
  // 12. Segments exist only for a fresh transcription.
  if (!blank(fresh)) {
    std::optional<receipts::StagedAudio> staged;
    // Copies the result out and releases the slot within this line, so it isn't held while the
    // segments are saved.
    if (auto last = *st.last_finalize.lock())
      staged = receipts::StagedAudio{last->segments, last->mic_path, last->sys_path};
    auto saved = receipts::persist_meeting_audio(staged, st.db.shared_ref(), meeting.id);
    // Only logged, because the meeting and its transcript are already in the database.
    if (!saved.ok()) log("[session] ", "recovered meeting's segments not saved: {}", saved.error().chain());
  }
  // 13-14.
  session::clear(dir, id);
  return meeting.to_json();
}

}  // namespace

void register_session(Registry& r) {
  r.add({"transcribe_recording",
         Mode::async,
         {opt_text("micPath"), opt_text("sysPath"), text("modelId"), boolean("diarize"), opt_text("customModelPath"),
          opt_text("customModelTemplate"), opt_text("language")},
         [](Ctx& c, const Args& a) {
           // The finalisation reads these tracks and writes beside them: only our own tracks.
           const auto dir = recordings_dir();
           // Each path that was given is checked before the request is built, so one refused track
           // rejects the whole command and nothing is transcribed.
           for (const char* key : {"micPath", "sysPath"})
             if (auto p = a.opt_text(key))
               if (Status ok = recordings::check_track(dir, *p, "transcribe"); !ok.ok())
                 return Outcome::reject(ok.error().message());
           FinalizeRequest req;
           req.mic_path = a.opt_text("micPath");
           req.sys_path = a.opt_text("sysPath");
           req.whisper_model_id = a.text("modelId");
           req.diarize = a.boolean("diarize");
           req.custom_model_path = a.opt_text("customModelPath");
           req.custom_model_template = a.opt_text("customModelTemplate");
           req.language = a.opt_text("language");
           auto t = finalize_recording(c.app, c.state, req);
           if (!t.ok()) return Outcome::reject(t.error().message());
           return Outcome::resolve(t.value());
         }});

  r.add({"session_manifest_update", Mode::async, {text("sessionId"), text("transcript"), opt_text("titleHint")},
         [](Ctx&, const Args& a) {
           return from(session::update_progress(recordings_dir(), a.text("sessionId"), a.text("transcript"),
                                                a.opt_text("titleHint")));
         }});

  r.add({"clear_session", Mode::async, {text("sessionId")}, [](Ctx&, const Args& a) {
           session::clear(recordings_dir(), a.text("sessionId"));
           return Outcome::resolve(nullptr);
         }});

  r.add({"finalize_session_from_disk",
         Mode::async,
         {text("sessionId"), text("whisperModelId"), boolean("diarize"), opt_text("language"), opt_text("llmModelId"),
          opt_text("enhanceSystemPrompt")},
         [](Ctx& c, const Args& a) { return from(finalize_from_disk(c.app, c.state, a)); }});
}

}  // namespace tq::commands
