/*
 * Turns a stopped recording into its transcript and stages what the naming screen needs. Control
 * runs through numbered steps: take the incremental state, ready the speech model, split the far
 * side into speakers, transcribe, then work out names and correct terms. Heavy work goes to the
 * blocking pool and is waited for, so the steps stay in order. The speaker turns feed both the
 * transcription and the naming, and the results are left in slots of the shared state. Failures in
 * the speaker and incremental steps are logged and the run goes on with less.
 */
#include "app/commands/finalize.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "app/commands/models.hpp"
#include "app/commands/naming.hpp"
#include "app/commands/speakers.hpp"
#include "app/lib.hpp"
#include "audio/catalog.hpp"
#include "audio/dictionary.hpp"
#include "audio/incremental.hpp"
#include "audio/models.hpp"
#include "core/diagnostics.hpp"
#include "speakers/speaker_fusion.hpp"
#include "speakers/speaker_match.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;
using speaker_id::SpeakerSuggestion;

namespace {

// The lowest cosine at which a far-side cluster is reported as the owner's own voice. It triggers
// a log line only: at 0.47 the cluster is reported, yet its label stays.
constexpr float kOwnerGate = 0.45f;

// Seconds on the steady clock, which wall-clock changes do not disturb. secs() gives the value of
// the last stop(), or 0 before one, so a timer must be stopped before it is read.
class Timer {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  double stop() {
    secs_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    return secs_;
  }
  double secs() const { return secs_; }

 private:
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  double secs_ = 0;
};

// Only an absent value stays absent; an empty string becomes an empty path and counts as given.
std::optional<stdfs::path> as_path(const std::optional<std::string>& p) {
  if (!p) return std::nullopt;
  return stdfs::path(*p);
}

// A job on the blocking pool; an escaped exception becomes the outer error (the job died).
template <typename F>
auto blocking_job(app::App& app, F f) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The jobs here return a Result themselves, so the caller gets one inside another: the outer
  // says whether the job ran, the inner whether its work succeeded. Both must be checked before
  // the value is used. The lambda is mutable so that f can be move-only or change its captures.
  return app.runtime().block_on([f = std::move(f)]() mutable -> Result<R> {
    try {
      return f();
    } catch (const std::exception& e) {
      return make_error("{}", e.what());
    }
  });
}

// Copies under the lock and releases it on return, so long work can use the snapshot while others
// go on using the slot.
template <typename T>
T copy_of(const app::BlockingSlot<T>& slot) {
  return *slot.lock();
}

// The embedder tag must match because vectors from different embedding models cannot be compared
// by cosine. A failed read gives the same answer as no profile, and the owner checks are then left
// out.
std::optional<std::vector<float>> owner_voiceprint(app::AppState& state) {
  auto db = state.db.lock();
  auto profiles = db->list_speaker_profiles();
  if (!profiles.ok()) return std::nullopt;
  for (const auto& p : profiles.value())
    if (p.name == speaker_match::kOwnerName && p.embedder_tag == diarizer::kEmbedderTag && !p.embedding.empty())
      return p.embedding;
  return std::nullopt;
}

// Stored profiles of people (the internal "__" ones left out).
std::vector<db::SpeakerProfile> people_profiles(app::AppState& state) {
  std::vector<db::SpeakerProfile> out;
  auto db = state.db.lock();
  auto profiles = db->list_speaker_profiles();
  // A failed read gives an empty list, which makes the caller skip voiceprint matching instead of
  // failing the recording.
  if (!profiles.ok()) return out;
  for (auto& p : profiles.value())
    if (p.name.rfind("__", 0) != 0) out.push_back(std::move(p));
  return out;
}

// Kept from before the transcription until finish_bias, which needs both the terms and whether the
// prompt was really set.
struct Dictionary {
  dictionary::PromptBuild build;
  bool applied = true;
};

// The glossary prompt, set on the transcriber while the database is held.
Dictionary glossary(app::AppState& state) {
  Dictionary d;
  // The transcriber is locked below while this is held. Code that needs both must take the
  // database first, or the two could deadlock.
  auto db = state.db.lock();
  auto built = dictionary::prompt_from_db(*db);
  if (built.ok()) {
    d.build = std::move(built).value();
    state.transcriber.lock()->set_initial_prompt(d.build.prompt);
    return d;
  }
  const std::string why = built.error().chain();
  log("[dictionary] ", "prompt build failed (transcribing unbiased): {}", why);
  diagnostics::record_app_error("dictionary", fmt::format("bias not applied: {}", why));
  // Clears the prompt explicitly, since the transcriber outlives one recording and would otherwise
  // keep the previous one's.
  state.transcriber.lock()->set_initial_prompt(std::nullopt);
  d.applied = false;
  // The terms may still be readable when only the prompt's other inputs failed; the
  // correction and the status line then still see them.
  if (auto terms = db->list_dictionary_terms(); terms.ok()) d.build.terms = std::move(terms).value();
  return d;
}

// Two hints are the same when the speaker matches and the names differ at most in ASCII case. A
// screen hint "Ann" with support 3 and a spoken "ann" with support 1 become one spoken hint "Ann"
// with support 3. A different name for the same speaker is added beside the first.
void merge_spoken_hints(std::vector<speaker_id::NameHint>& hints, const std::vector<speaker_id::NameHint>& spoken) {
  for (const auto& s : spoken) {
    auto it = std::find_if(hints.begin(), hints.end(), [&](const speaker_id::NameHint& h) {
      return h.speaker == s.speaker && text::ascii_lower(h.name) == text::ascii_lower(s.name);
    });
    if (it != hints.end()) {
      it->source = s.source;
      it->support = std::max(it->support, s.support);
    } else {
      hints.push_back(s);
    }
  }
}

}  // namespace

Result<diarizer::Diarization> run_final_diarization(const app::AsyncSlot<diarizer::Diarizer>& slot,
                                                    const stdfs::path& sys_path,
                                                    const std::vector<vision::VisionObservation>& observations,
                                                    std::optional<uint64_t> people_bound,
                                                    const std::shared_ptr<diarizer::FeatureCache>& cache) {
  auto d = slot.lock();
  // Missing models give a successful, empty result, so the caller goes on without speakers.
  if (!d->segmentation_path() || !d->embedding_path()) return diarizer::Diarization{};
  // The slot stays locked for the whole pass. The cache goes in as a plain pointer, so the
  // caller's shared_ptr must live until this returns.
  return d->diarize_with_voiceprints_cached(sys_path, {}, {}, observations, cache.get(), people_bound);
}

transcriber::OwnerSimilarity owner_similarity(const app::AsyncSlot<diarizer::Diarizer>& slot,
                                              std::vector<float> owner) {
  // The returned function owns its copy of the voiceprint and takes the diarizer lock on each
  // call. The transcription runs it while holding the transcriber, so the order is transcriber,
  // then diarizer. An empty answer means no measurement, not a low similarity.
  return [slot, owner = std::move(owner)](std::span<const float> samples) -> std::optional<float> {
    auto d = slot.lock();
    if (!d->segmentation_path() || !d->embedding_path()) return std::nullopt;
    auto emb = d->embed_chunk(samples);
    if (!emb.ok()) {
      log("[owner-gate] ", "embed failed: {}", emb.error().chain());
      return std::nullopt;
    }
    return diarizer::cosine_sim(emb.value(), owner);
  };
}

Result<std::string> finalize_recording(app::App& app, app::AppState& state, const FinalizeRequest& req) {
  Timer total, cluster, tail, spoken_timer;
  total.start();
  const auto mic = as_path(req.mic_path);
  const auto sys = as_path(req.sys_path);

  // 1. The recording's incremental state; a second finalisation finds "already finalized".
  incremental::SharedState previous;
  {
    auto inc = state.incremental.lock();
    previous = incremental::take_state(*inc);
  }
  std::shared_ptr<diarizer::FeatureCache> cache;
  {
    // The state has its own mutex, apart from the slot's. Copying the shared_ptr under it lets the
    // diarization use the cache without holding that mutex.
    std::lock_guard<std::mutex> lk(previous->mu);
    cache = previous->value.feature_cache;
  }

  // 2. The notes model's file is read while the rest runs.
  prewarm_llm_model(req.custom_model_path);

  // 3-4. The speech model.
  TQ_TRY_ASSIGN(auto data, app_data_folder());
  // Stays empty for an id the catalog does not know; same_model is then false and
  // prepare_transcriber has to deal with the id.
  std::optional<stdfs::path> wanted;
  if (auto entry = catalog::whisper_by_id(req.whisper_model_id)) wanted = models::cache_path(data, entry->file);
  bool same_model = false;
  {
    auto t = state.transcriber.lock();
    auto current = t->model_path();
    same_model = current && wanted && *current == *wanted;
  }
  if (!same_model) TQ_TRY(prepare_transcriber(app, state, req.whisper_model_id));

  // 5-6. Language and glossary.
  state.transcriber.lock()->set_language(req.language);
  // Language and prompt are set after the model is ready and before the transcription job, which
  // reads them from the transcriber.
  Dictionary dict = glossary(state);

  // 7.
  const std::optional<std::vector<float>> owner = owner_voiceprint(state);

  // 8-11. Diarization and naming of the far side.
  cluster.start();
  // No value means diarization was not run or failed; an empty list means it ran and found no
  // turns. The transcriber is passed this distinction.
  std::optional<std::vector<diarizer::SpeakerSegment>> turns;
  std::vector<SpeakerSuggestion> voiceprint_suggestions;
  if (req.diarize && sys) {
    bool have_models = false;
    {
      auto d = state.diarizer.lock();
      have_models = d->segmentation_path() && d->embedding_path();
    }
    // A failed preparation is only logged. If the models are still missing, run_final_diarization
    // returns its empty result.
    if (!have_models) {
      if (Status st = prepare_diarizer(app, state); !st.ok())
        log("[diarizer] ", "prepare failed: {}", st.error().chain());
    }
    auto observations = copy_of(state.meeting_observations);
    auto roster = copy_of(state.pending_roster);
    auto bound = speaker_id::observed_people_bound(observations, roster);
    // The job captures copies, including a share of the cache, so it depends on no local of this
    // function.
    auto job = blocking_job(app, [slot = state.diarizer, path = *sys, observations, bound, cache] {
      return run_final_diarization(slot, path, observations, bound, cache);
    });
    std::optional<diarizer::Diarization> result;
    if (!job.ok()) log("[diarizer] ", "join error: {}", job.error().chain());
    else if (!job.value().ok()) log("[diarizer] ", "diarize error: {}", job.value().error().chain());
    else result = std::move(job.value()).value();

    if (result) {
      *state.last_voiceprints.lock() = result->voiceprints;
      const auto& clusters = result->voiceprints;
      if (owner) {
        for (const auto& c : clusters) {
          const float cos = diarizer::cosine_sim(c.embedding, *owner);
          if (cos >= kOwnerGate)
            log("[owner-gate] ", "WARNING own voice in system cluster {} (cos={:.2f}, {} window(s)) — not relabeled",
                c.speaker, cos, c.windows);
        }
      }
      auto profiles = people_profiles(state);
      if (!profiles.empty() && !clusters.empty()) {
        auto matches = speaker_match::match_voiceprints(clusters, profiles, diarizer::kEmbedderTag,
                                                        speaker_match::kMatchThreshold);
        // Matches are paired with clusters by position, which is how a match finds its window
        // count.
        for (size_t i = 0; i < matches.size(); ++i) {
          const auto& m = matches[i];
          if (!m.name) continue;
          const float conf = voiceprint_confidence(m.confidence);
          log("[voiceprint] ",
              "match {} -> {} (cos={:.2f}, confidence={:.2f}, profile={}) — staged; auto decision at merge",
              m.speaker, text::debug_quote(*m.name), m.confidence, conf,
              m.profile_id ? fmt::format("Some({})", text::debug_quote(*m.profile_id)) : std::string("None"));
          SpeakerSuggestion s;
          s.speaker = m.speaker;
          s.name = *m.name;
          // Support is at least 1: a cluster with 0 windows gives 1, one with 7 gives 7.
          s.support = i < clusters.size() ? std::max<uint64_t>(clusters[i].windows, 1) : 1;
          s.confidence = conf;
          s.source = speaker_id::SuggestionSource::Voiceprint;
          voiceprint_suggestions.push_back(std::move(s));
        }
      }
      turns = std::move(result->segments);
      // Read again after the job, so this is the slot's present content and may differ from the
      // copy the job was given.
      auto seen = copy_of(state.meeting_observations);
      if (!seen.empty()) {
        *turns = speaker_fusion::split_clusters_by_vision(*turns, seen);
        auto resolved = speaker_fusion::resolved_names(*turns);
        auto bindings = speaker_id::bind_names(*turns, seen);
        // A voiceprint match takes precedence: a screen binding for a speaker who already has a
        // voiceprint suggestion is dropped before the bindings are applied.
        std::erase_if(bindings, [&](const speaker_id::VisionBinding& b) {
          return std::any_of(voiceprint_suggestions.begin(), voiceprint_suggestions.end(),
                             [&](const SpeakerSuggestion& s) { return s.speaker == b.speaker; });
        });
        apply_vision_bindings(*turns, bindings, resolved, speaker_id::vision_bind_enabled());
      }
    }
  }
  // Outside the condition, so a run without diarization reports close to zero seconds.
  cluster.stop();

  // 12. Reuse of the incremental transcript.
  std::optional<incremental::FinalizeInputs> prepared;
  if (incremental::force_offline()) {
    log("[incremental] ", "{} set — offline finalize", "TARNQUILL_FORCE_OFFLINE");
  } else {
    std::optional<stdfs::path> model_path = state.transcriber.lock()->model_path();
    auto job = blocking_job(app, [previous, mic, sys, model_path, language = req.language] {
      // Held for the whole preparation, which works on the shared state directly.
      std::lock_guard<std::mutex> lk(previous->mu);
      return incremental::prepare_finalize(previous->value, mic, sys, model_path, language);
    });
    if (!job.ok()) log("[incremental] ", "prepare join error: {}", job.error().chain());
    else if (!job.value().ok()) log("[incremental] ", "offline finalize fallback: {}", job.value().error().message());
    else prepared = std::move(job.value()).value();
  }
  // Mode and echo time are read now because the prepared inputs are moved into the transcription
  // job below.
  const std::string mode = prepared ? "incremental" : "offline";
  const double aec_tail = prepared ? prepared->aec_finish_secs : 0.0;

  // 13. Transcription.
  tail.start();
  // Left empty when there is no owner voiceprint, so the transcriber gets no similarity function.
  transcriber::OwnerSimilarity check;
  if (owner) check = owner_similarity(state.diarizer, *owner);
  auto transcribed = blocking_job(app, [slot = state.transcriber, prepared = std::move(prepared), mic, sys, turns,
                                        check]() -> Result<std::vector<transcriber::Segment>> {
    auto t = slot.lock();
    if (prepared)
      return t->transcribe_incremental_finalize(prepared->mic, prepared->sys, prepared->echo_suppression_applied,
                                                prepared->echo_delay_ms, turns, check);
    return t->transcribe_two_track_segments(mic, sys, turns, check);
  });
  // Unlike the earlier jobs, both layers are fatal here, since without segments there is nothing
  // to return. Leaving at this point keeps the pending hints and suggestions as they were.
  if (!transcribed.ok()) return Error(transcribed.error().message());
  if (!transcribed.value().ok()) return Error(transcribed.value().error().message());
  std::vector<transcriber::Segment> segments = std::move(transcribed.value()).value();
  tail.stop();

  // 14. Names heard in the meeting.
  spoken_timer.start();
  auto spoken = llm_relabel_spoken_names(*state.services, segments, req.custom_model_path, req.custom_model_template);
  spoken_timer.stop();

  // 15. The owner's voiceprint, refreshed in the background from this recording.
  if (req.diarize) spawn_owner_voiceprint_enroll(app, state, req.mic_path, segments);

  // 16. Suggestions and automatic binding.
  const std::vector<diarizer::SpeakerSegment> final_turns = turns.value_or(std::vector<diarizer::SpeakerSegment>{});
  auto observations = copy_of(state.meeting_observations);
  auto roster = copy_of(state.pending_roster);
  auto suggestions = compute_vlm_suggestions(final_turns, observations, segments, roster);
  // Voiceprint suggestions are merged before the automatic binding, so it decides over both kinds
  // together.
  merge_voiceprint_suggestions(suggestions, voiceprint_suggestions, segments);
  auto corroborated = speaker_id::vlm_corroborated_names(observations, roster);
  log("[autobind] ", "VLM corroboration set: {} name(s) seen on this call{}", corroborated.size(),
      corroborated.empty() ? " — no vision evidence, voiceprint gating DISABLED for this meeting" : "");
  if (auto_bind_suggestions(suggestions, segments, {}, speaker_id::auto_bind_enabled(), corroborated) > 0) {
    // The next meeting can match a voice only a screen name identified this time.
    auto clusters = *state.last_voiceprints.lock();
    // The clusters were copied in the statement above, whose lock has already ended, so the two
    // locks are not held together.
    auto db = state.db.lock();
    auto_enroll_vlm_bindings(*db, suggestions, clusters, now_ms());
  }
  for (const auto& s : suggestions)
    log("[suggest] ", "{} {} -> {} (source={}, confidence={:.2f}, support={})", s.auto_applied ? "AUTO-BOUND" : "suggest",
        s.speaker, s.name, speaker_id::to_string(s.source), s.confidence, s.support);
  log("[suggest] ", "{} suggestion(s) staged from {} vision observation(s)", suggestions.size(), observations.size());

  // 17. Hints for the naming screen.
  auto hints = speaker_id::below_bar_vlm_hints(final_turns, observations, suggestions);
  // Must follow the automatic binding, which decides auto_applied. Spoken hints are merged only
  // afterwards, so one for a bound speaker is still offered.
  std::erase_if(hints, [&](const speaker_id::NameHint& h) {
    return std::any_of(suggestions.begin(), suggestions.end(),
                       [&](const SpeakerSuggestion& s) { return s.auto_applied && s.speaker == h.speaker; });
  });
  merge_spoken_hints(hints, spoken);
  // Counted after the merge, so a screen hint confirmed by speech counts as spoken. Five hints
  // with two from the screen are logged as 2 screen, 3 spoken.
  const size_t screen = static_cast<size_t>(std::count_if(
      hints.begin(), hints.end(), [](const speaker_id::NameHint& h) { return h.source == speaker_id::HintSource::Screen; }));
  log("[suggest] ", "{} resolve-card hint(s) staged ({} screen, {} spoken)", hints.size(), screen, hints.size() - screen);

  // 18.
  *state.pending_name_hints.lock() = std::move(hints);
  *state.pending_suggestions.lock() = suggestions;

  // 19-20. Dictionary correction and its status.
  if (auto bias = dictionary::finish_bias(dict.build, dict.applied, segments)) {
    *state.dictionary_bias.lock() = *bias;
    // The slot is written before the event goes out, so a listener that then calls
    // dictionary_bias_status gets this recording's status.
    app.events().emit(std::string(dictionary::kStatusEvent), bias->to_json());
  }

  // 21-22.
  total.stop();
  log("[pipeline] ",
      "transcribe-done: {:.1f}s (mode={} cluster={:.1f}s tail-transcribe={:.1f}s aec-tail={:.1f}s spoken-names={:.1f}s)",
      total.secs(), mode, cluster.secs(), tail.secs(), aec_tail, spoken_timer.secs());
  *state.pipeline_timing.lock() =
      app::PipelineTiming{mode, cluster.secs(), tail.secs(), aec_tail, total.secs(), mono_ms()};
  *state.last_finalize.lock() = app::LastFinalize{segments, req.mic_path, req.sys_path};

  // Rendered last, from the segments as the naming and dictionary steps left them. The slot above
  // received a copy, so they are still whole here.
  return transcriber::render_segments(segments);
}

}  // namespace tq::commands
