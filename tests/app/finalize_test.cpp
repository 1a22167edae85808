// The finalisation on a real application state: scripted speech engine, stand-in speaker
// models, a stand-in language-model runner and a real database file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <mutex>

#include "app/commands/finalize.hpp"
#include "app/lib.hpp"
#include "app_fixture.hpp"
#include "audio/models.hpp"
#include "core/diagnostics.hpp"
#include "fakes/fake_speech_engine.hpp"
#include "support/diarizer_fakes.hpp"
#include "support/env_var.hpp"
#include "support/growing_tracks.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

namespace stdfs = std::filesystem;
using commands::FinalizeRequest;

using testing::EnvVar;

// Puts a filler file where the model cache expects the named model. The content is no real model;
// the fakes stand in for whatever would load it.
void cache_file(const stdfs::path& data, const std::string& file) {
  auto p = models::cache_path(data, file);
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(fs::write_file_atomic(p, std::string(4096, 'm')).ok());
}

// A vector whose cosine with the unit vector e is exactly `target` in single precision.
std::vector<float> at_cosine(const std::vector<float>& e, float target) {
  // Starts from the axis on which e is smallest. That axis is never parallel to e when there are
  // two or more dimensions, so something is left after the next step.
  std::vector<double> u(e.size(), 0.0);
  size_t k = 0;
  for (size_t i = 1; i < e.size(); ++i)
    if (std::fabs(e[i]) < std::fabs(e[k])) k = i;
  u[k] = 1.0;
  // Removes from u its part along e and scales the rest to length one. This relies on e having
  // unit length.
  double d = 0, n = 0;
  for (size_t i = 0; i < e.size(); ++i) d += u[i] * e[i];
  for (size_t i = 0; i < e.size(); ++i) u[i] -= d * e[i];
  for (double x : u) n += x * x;
  for (double& x : u) x /= std::sqrt(n);
  // With e and u perpendicular and both of length one, this mix has length one and cosine a, apart
  // from the rounding to float.
  auto make = [&](double a) {
    std::vector<float> v(e.size());
    for (size_t i = 0; i < e.size(); ++i) v[i] = static_cast<float>(a * e[i] + std::sqrt(1 - a * a) * u[i]);
    return v;
  };
  // Rounding shifts the cosine slightly, so the weight is searched for. For 0.45 the range is
  // 0.449 to 0.451; hi moves only to weights whose measured cosine reaches the target, lo to those
  // that miss it. The 200 halvings go beyond what a double can resolve, so hi ends on the lowest
  // weight found that still passes.
  double lo = target - 1e-3, hi = target + 1e-3;
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    if (diarizer::cosine_sim(e, make(mid)) >= target) hi = mid;
    else lo = mid;
  }
  return make(hi);
}

// A complete application state for one finalisation, with two recorded tracks on disk. The engine
// and the speaker models are declared before the app, so they outlive it.
struct Rig {
  test::TempHome home;
  testing::FakeSpeechEngine engine_obj;
  // Shared with the engine, so a case can still replace the scripted answer after the state is
  // built.
  std::shared_ptr<testing::FakeSpeechEngine::Script> script = engine_obj.script;
  testing::FakeModels speaker_models;
  app::QueueMainThread main;
  std::unique_ptr<app::App> app;
  std::shared_ptr<app::AppState> st;
  // Guards events, which the subscriber fills and the helpers below read.
  std::mutex ev_mu;
  std::vector<std::pair<std::string, Json>> events;
  stdfs::path mic, sys;
  std::vector<diarizer::ClusterVoiceprint> clusters;  // what the far side diarizes into
  int llm_runs = 0;

  Rig() {
    stdfs::create_directories(home.logs());
    diagnostics::reset_logs_dir_for_testing(home.logs());
    // The request names this model by its id, ggml-small; the two files after it are the ones
    // diarization needs.
    cache_file(home.data(), "ggml-small.bin");
    cache_file(home.data(), diarizer::kSegmentationFile);
    cache_file(home.data(), diarizer::kEmbeddingFile);
    // Two far-side voices; the microphone stays silent.
    mic = home.root / "rec-a.wav";
    sys = home.root / "sys-a.wav";
    // Twelve seconds at 16,000 samples a second, all zero.
    testing::write_track(mic, std::vector<float>(12 * 16000, 0.0f));
    // The first voice speaks from 0.5 to 5.0 seconds, the second from 5.5 to 11.0.
    const auto far = testing::synth({{0, 0.5, 5.0}, {1, 5.5, 11.0}}, 12.0);
    testing::write_track(sys, far);
    // Times are in hundredths of a second: 60 to 450 is 0.6 to 4.5 seconds, inside the first
    // voice, and 600 to 1050 is 6.0 to 10.5, inside the second. So each sentence belongs to one
    // speaker. Input shorter than eight seconds yields no text.
    script->on_full = [](std::span<const float> x) -> Result<std::vector<transcriber::EngineSegment>> {
      if (x.size() < 8 * 16000) return std::vector<transcriber::EngineSegment>{};
      return std::vector<transcriber::EngineSegment>{{60, 450, "we should ship the release on friday"},
                                                     {600, 1050, "the budget review moves to next week"}};
    };
    // Diarizes the far side once in advance with the same fake models, so the cases can build
    // profiles at a known distance from the voices the run will find.
    diarizer::Diarizer d(speaker_models.loader());
    d.set_paths("seg.onnx", "emb.onnx");
    auto r = d.diarize_with_voiceprints_cached(sys, {}, {}, {}, nullptr, std::nullopt);
    // On failure the list stays empty, and the test stops at its check for two clusters.
    if (r.ok()) clusters = r->voiceprints;

    app::Services services;
    // The deleter does nothing because the engine is a member of this rig, not a heap object.
    services.speech_engine = std::shared_ptr<transcriber::SpeechEngine>(&engine_obj, [](auto*) {});
    services.session_loader = speaker_models.loader();
    // An empty JSON array means the language model names nobody, so the suggestions checked below
    // come from voiceprints.
    services.llm = [this](const app::LlmRequest&) -> Result<std::string> {
      ++llm_runs;
      return std::string("[]");
    };
    // The registry can be empty because the tests call finalize_recording directly and not by
    // command name.
    app = std::make_unique<app::App>(main, commands::Registry{});
    app->manage(app::AppState::build(db::Db::open((home.data() / "quennet.sqlite").string()).value(), services));
    st = app->state();
    app->events().subscribe([this](const std::string& n, const Json& p) {
      std::lock_guard<std::mutex> lk(ev_mu);
      events.emplace_back(n, p);
    });
  }
  // Without this the journals would still point into this rig's home after the rig is gone.
  ~Rig() { diagnostics::reset_logs_dir_for_testing(std::nullopt); }

  // The common request, with both tracks and diarization on. Each case changes its own copy.
  FinalizeRequest request() const {
    FinalizeRequest r;
    r.whisper_model_id = "ggml-small";
    r.mic_path = mic.string();
    r.sys_path = sys.string();
    r.language = "en";
    r.diarize = true;
    return r;
  }
  // The default tag matches the embedder in use. With another tag the stored vector is not
  // compared, however close it is.
  void add_profile(const std::string& id, const std::string& name, std::vector<float> emb,
                   const std::string& tag = diarizer::kEmbedderTag) {
    db::SpeakerProfile p;
    p.id = id;
    p.name = name;
    p.embedding = std::move(emb);
    p.embedder_tag = tag;
    ASSERT_TRUE(st->db.lock()->upsert_speaker_profile(p).ok());
  }
  void add_term(const std::string& term) {
    dictionary::DictionaryTerm t;
    t.id = "t-" + term;
    t.term = term;
    t.source = "manual";
    ASSERT_TRUE(st->db.lock()->insert_dictionary_term(t).ok());
  }
  // Runs raw SQL under the database lock, which lets a case break the schema on purpose.
  void sql(const std::string& statement) {
    auto db = st->db.lock();
    EXPECT_EQ(sqlite3_exec(db->raw(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  size_t count_events(const std::string& name) {
    std::lock_guard<std::mutex> lk(ev_mu);
    size_t n = 0;
    for (const auto& [e, p] : events) n += e == name;
    return n;
  }
  // Searches from the newest event backwards and gives a JSON null if none of that name was sent.
  Json last_event(const std::string& name) {
    std::lock_guard<std::mutex> lk(ev_mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
  // A journal that does not exist reads as empty.
  std::string errors() {
    auto r = fs::read_file(home.logs() / diagnostics::kErrorsFile);
    return r ? *r : std::string();
  }
};

// The answer starts as an error, so a run that never fills it in cannot pass for a success.
struct Done {
  Result<std::string> answer = make_error("not run");
  std::string log;
};

// Runs one finalisation and keeps what it wrote to stderr. Googletest allows one stderr capture at
// a time, so nothing called from here may start another.
Done finalize(Rig& r, const FinalizeRequest& req) {
  Done o;
  ::testing::internal::CaptureStderr();
  o.answer = commands::finalize_recording(*r.app, *r.st, req);
  o.log = ::testing::internal::GetCapturedStderr();
  return o;
}

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// Staged values from "before" that a run must not touch when it fails or has nothing to say.
const std::vector<speaker_id::SpeakerSuggestion> kOldSuggestions = {{"Speaker 9", "Old", std::nullopt, 1, 0.7f}};
const dictionary::BiasStatus kOldBias{true, 3, 2, 42};

// Fills the staged fields with values a run here cannot produce: its speakers are numbered 1 and
// 2, its paths are real files and its mode is not "old". Finding one of them afterwards proves
// that the field was left alone.
void stage_old(Rig& r) {
  *r.st->pending_suggestions.lock() = kOldSuggestions;
  *r.st->dictionary_bias.lock() = kOldBias;
  *r.st->last_voiceprints.lock() = {{"Speaker 9", {1.0f}, 4}};
  *r.st->last_finalize.lock() = app::LastFinalize{{{0, 1, "old", "You"}}, "old-mic", std::nullopt};
  *r.st->pipeline_timing.lock() = app::PipelineTiming{"old", 1, 2, 3, 4, 5};
}

// Each case gets a new rig with old values staged, changes the profiles, the request or the
// script, finalises once and checks the text, the log and the staged state.
TEST(FinalizeRecording, StagesWhatEachPathLeaves) {
  struct Case {
    const char* name;
    // Runs after the old values are staged and before stderr is captured, so nothing it logs
    // reaches the check.
    std::function<void(Rig&, FinalizeRequest&)> setup;
    std::function<void(Rig&, const Done&)> check;
  };
  const Case cases[] = {
      {"diarized, a stored voiceprint is bound, no terms keep the old bias",
       [](Rig& r, FinalizeRequest&) { r.add_profile("p_ana", "Ana", r.clusters.at(0).embedding); },
       [](Rig& r, const Done& o) {
         // The profile is the first cluster's own vector, so the cosine is 1.00 and the confidence
         // 0.95, enough to bind without asking. The second voice has no profile and keeps its
         // number.
         ASSERT_TRUE(o.answer.ok()) << o.answer.error().chain();
         EXPECT_TRUE(has(*o.answer, "Ana: we should ship the release on friday")) << *o.answer;
         EXPECT_TRUE(has(*o.answer, "Speaker 2: the budget review")) << *o.answer;
         EXPECT_EQ(r.st->last_voiceprints.lock()->size(), r.clusters.size());
         auto s = *r.st->pending_suggestions.lock();
         ASSERT_EQ(s.size(), 1u);
         // The suggestion keeps the number the voice had before binding, while the text and the
         // saved segments already say Ana.
         EXPECT_EQ(s[0].speaker, "Speaker 1");
         EXPECT_FLOAT_EQ(s[0].confidence, 0.95f);
         EXPECT_TRUE(s[0].auto_applied);
         EXPECT_EQ(s[0].source, speaker_id::SuggestionSource::Voiceprint);
         EXPECT_EQ(s[0].profile_id, std::nullopt);
         // Support is the number of windows behind the cluster, but at least one.
         EXPECT_EQ(s[0].support, std::max<uint64_t>(r.clusters.at(0).windows, 1));
         EXPECT_TRUE(has(o.log, "[autobind] BOUND Speaker 1 -> Ana (source=voiceprint, confidence=0.95"));
         EXPECT_TRUE(has(o.log, "[voiceprint] match Speaker 1 -> \"Ana\" (cos=1.00, confidence=0.95, profile=Some(\"p_ana\"))"));
         // The store held no terms and the prompt built: the old status stays, nothing is sent.
         EXPECT_EQ(*r.st->dictionary_bias.lock(), kOldBias);
         EXPECT_EQ(r.count_events("dictionary://status"), 0u);
         EXPECT_FALSE(has(o.log, "[dictionary] bias="));
         auto lf = *r.st->last_finalize.lock();
         ASSERT_TRUE(lf);
         EXPECT_EQ(lf->segments.at(0).label, "Ana");
         EXPECT_EQ(lf->sys_path, r.sys.string());
         auto timing = *r.st->pipeline_timing.lock();
         ASSERT_TRUE(timing);
         // No recording ran on this state, so there is no incremental work to take over and both
         // tracks are transcribed from their files.
         EXPECT_EQ(timing->mode, "offline");
         EXPECT_TRUE(has(o.log, "[incremental] offline finalize fallback: no recording yet"));
         EXPECT_TRUE(has(o.log, "[pipeline] transcribe-done: "));
       }},
      {"diarize false",
       [](Rig& r, FinalizeRequest& q) {
         q.diarize = false;
         r.add_profile("p_ana", "Ana", r.clusters.at(0).embedding);
       },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         // Without diarization the whole far side shares one label, and the stored profile is not
         // consulted.
         EXPECT_TRUE(has(*o.answer, "Others: we should ship")) << *o.answer;
         EXPECT_FALSE(has(o.log, "[diarizer]"));
         EXPECT_FALSE(has(o.log, "[owner-gate]"));
         EXPECT_FALSE(has(o.log, "[voiceprint] match"));
         // The two fields differ: voiceprints are written only when diarization ran, so the old
         // ones stay, while a successful run replaces the suggestions even with an empty list.
         EXPECT_EQ(r.st->last_voiceprints.lock()->at(0).speaker, "Speaker 9");
         EXPECT_TRUE(r.st->pending_suggestions.lock()->empty());
         // Hardly any time may go to clustering; the small allowance is for timer noise.
         EXPECT_LT(r.st->pipeline_timing.lock()->value().cluster_secs, 0.05);
       }},
      {"no system path",
       [](Rig&, FinalizeRequest& q) { q.sys_path.reset(); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         EXPECT_FALSE(has(o.log, "[diarizer]"));
         // No far side means nothing to diarize, so the old voiceprints remain here too.
         EXPECT_EQ(r.st->last_voiceprints.lock()->at(0).speaker, "Speaker 9");
         EXPECT_EQ(r.st->last_finalize.lock()->value().sys_path, std::nullopt);
       }},
      {"an owner profile of another embedder",
       [](Rig& r, FinalizeRequest&) { r.add_profile("sp_owner", "__owner__", r.clusters.at(0).embedding, "other"); },
       [](Rig&, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         // The vector is identical to the first cluster's, so only the foreign tag can be what
         // keeps the owner check silent.
         EXPECT_FALSE(has(o.log, "[owner-gate]"));
         EXPECT_FALSE(has(o.log, "[voiceprint] match"));  // internal profiles are never matched
       }},
      {"owner at cosine 0.45",
       [](Rig& r, FinalizeRequest&) { r.add_profile("sp_owner", "__owner__", at_cosine(r.clusters.at(0).embedding, 0.45f)); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         // The limit is inclusive: 0.45 itself warns. at_cosine returns a value that just reaches
         // its target, which is what makes this edge testable.
         EXPECT_TRUE(has(o.log, fmt::format("[owner-gate] WARNING own voice in system cluster Speaker 1 (cos=0.45, {} "
                                            "window(s)) — not relabeled",
                                            r.clusters.at(0).windows)))
             << o.log;
         EXPECT_TRUE(has(*o.answer, "Speaker 1: we should ship"));  // no label changes
       }},
      {"owner at cosine 0.4499",
       [](Rig& r, FinalizeRequest&) {
         // Just under the limit. Together with the case before, it pins the threshold to between
         // 0.4499 and 0.45.
         r.add_profile("sp_owner", "__owner__", at_cosine(r.clusters.at(0).embedding, 0.4499f));
       },
       [](Rig&, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         EXPECT_FALSE(has(o.log, "[owner-gate] WARNING own voice in system cluster Speaker 1")) << o.log;
       }},
      {"voiceprint at cosine 0.45 stays a suggestion at 0.50",
       [](Rig& r, FinalizeRequest&) { r.add_profile("p_bo", "Bo", at_cosine(r.clusters.at(1).embedding, 0.45f)); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         auto s = *r.st->pending_suggestions.lock();
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].speaker, "Speaker 2");
         // The lowest matching cosine, 0.45, maps to confidence 0.50. That is enough to suggest a
         // name but not to bind it, so the text keeps Speaker 2.
         EXPECT_FLOAT_EQ(s[0].confidence, 0.5f);
         EXPECT_FALSE(s[0].auto_applied);
         EXPECT_TRUE(has(*o.answer, "Speaker 2: the budget"));
         EXPECT_TRUE(has(o.log, "[suggest] suggest Speaker 2 -> Bo (source=voiceprint, confidence=0.50"));
       }},
      {"voiceprint at cosine 0.65 binds at 0.74",
       [](Rig& r, FinalizeRequest&) { r.add_profile("p_bo", "Bo", at_cosine(r.clusters.at(1).embedding, 0.65f)); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         auto s = *r.st->pending_suggestions.lock();
         ASSERT_EQ(s.size(), 1u);
         // A cosine of 0.65 maps to 0.74, which does bind: the name reaches the text as well as
         // the suggestion.
         EXPECT_NEAR(s[0].confidence, 0.74f, 1e-6);
         EXPECT_TRUE(s[0].auto_applied);
         EXPECT_TRUE(has(*o.answer, "Bo: the budget")) << *o.answer;
       }},
      {"a second finalisation runs two-track with the state's own reason",
       [](Rig& r, FinalizeRequest& q) { ASSERT_TRUE(commands::finalize_recording(*r.app, *r.st, q).ok()); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         // The first run happened in the setup, outside the capture, so this line can only come
         // from the second. The first run used up the incremental slot.
         EXPECT_TRUE(has(o.log, "[incremental] offline finalize fallback: already finalized")) << o.log;
         EXPECT_EQ(r.st->pipeline_timing.lock()->value().mode, "offline");
       }},
      {"forced offline",
       [](Rig&, FinalizeRequest&) { setenv("TARNQUILL_FORCE_OFFLINE", "1", 1); },
       [](Rig& r, const Done& o) {
         // Unset before the first ASSERT, which would leave this function early on failure and
         // carry the variable into the cases that follow.
         unsetenv("TARNQUILL_FORCE_OFFLINE");
         ASSERT_TRUE(o.answer.ok());
         EXPECT_TRUE(has(o.log, "[incremental] TARNQUILL_FORCE_OFFLINE set — offline finalize"));
         // A forced run logs its own line and not the fallback reason, and it spends no time on
         // the echo tail.
         EXPECT_FALSE(has(o.log, "offline finalize fallback"));
         auto t = r.st->pipeline_timing.lock()->value();
         EXPECT_EQ(t.mode, "offline");
         EXPECT_EQ(t.echo_tail_secs, 0.0);
         EXPECT_TRUE(has(o.log, "aec-tail=0.0s"));
       }},
      {"terms with a working prompt",
       [](Rig& r, FinalizeRequest&) { r.add_term("Fridae"); },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         EXPECT_TRUE(has(o.log, "[dictionary] bias=ok active_terms=1"));
         // The new status replaces the staged one and goes out once as an event with the same
         // count.
         auto b = r.st->dictionary_bias.lock()->value();
         EXPECT_TRUE(b.applied);
         EXPECT_EQ(r.count_events("dictionary://status"), 1u);
         EXPECT_EQ(r.last_event("dictionary://status")["activeTerms"], 1);
       }},
      {"terms with a failed prompt",
       [](Rig& r, FinalizeRequest&) {
         r.add_term("Fridae");
         // The term itself stays stored, but the prompt can't be built without this table.
         r.sql("DROP TABLE dictionary_sources");
       },
       [](Rig& r, const Done& o) {
         ASSERT_TRUE(o.answer.ok());
         // A failed prompt does not fail the run. It transcribes without bias and reports this in
         // the log, the error journal, the staged status and the event. The transcriber must hold
         // no prompt, or a stale one would still steer the text.
         EXPECT_TRUE(has(o.log, "[dictionary] prompt build failed (transcribing unbiased): "));
         EXPECT_TRUE(has(o.log, "[dictionary] bias=FAILED active_terms=0")) << o.log;
         EXPECT_TRUE(has(r.errors(), "bias not applied: "));
         auto b = r.st->dictionary_bias.lock()->value();
         EXPECT_FALSE(b.applied);
         EXPECT_EQ(r.last_event("dictionary://status")["applied"], false);
         EXPECT_EQ(r.st->transcriber.lock()->initial_prompt(), std::nullopt);
       }},
      {"an unknown model stages nothing",
       [](Rig&, FinalizeRequest& q) { q.whisper_model_id = "ggml-nope"; },
       [](Rig& r, const Done& o) {
         ASSERT_FALSE(o.answer.ok());
         EXPECT_EQ(o.answer.error().message(), "unknown whisper model ggml-nope");
         // The model is looked up before diarization, so even the voiceprints are the old ones,
         // unlike in the next case.
         EXPECT_EQ(*r.st->pending_suggestions.lock(), kOldSuggestions);
         EXPECT_EQ(r.st->last_finalize.lock()->value().mic_path, "old-mic");
         EXPECT_EQ(r.st->last_voiceprints.lock()->at(0).speaker, "Speaker 9");
         // The incremental slot was handed over first all the same.
         auto inc = r.st->incremental.lock();
         // The reason has its own mutex inside the slot, taken here while the slot itself is held.
         std::lock_guard<std::mutex> lk(inc->state->mu);
         EXPECT_EQ(inc->state->value.reason, "already finalized");
       }},
      {"a failed transcription keeps the old staging",
       [](Rig& r, FinalizeRequest&) {
         // Replaces the scripted engine answer with an error. The added context is what the outer
         // message must still contain.
         r.script->on_full = [](std::span<const float>) -> Result<std::vector<transcriber::EngineSegment>> {
           return Error("decoder exploded").context("whisper full inference");
         };
       },
       [](Rig& r, const Done& o) {
         ASSERT_FALSE(o.answer.ok());
         EXPECT_TRUE(has(o.answer.error().message(), "whisper full inference")) << o.answer.error().message();
         // Suggestions, bias, timing and the saved result are staged only once transcription has
         // succeeded, so all four still hold the old values.
         EXPECT_EQ(*r.st->pending_suggestions.lock(), kOldSuggestions);
         EXPECT_EQ(*r.st->dictionary_bias.lock(), kOldBias);
         EXPECT_EQ(r.st->pipeline_timing.lock()->value().mode, "old");
         EXPECT_EQ(r.st->last_finalize.lock()->value().mic_path, "old-mic");
         // It diarized before it failed.
         EXPECT_EQ(r.st->last_voiceprints.lock()->size(), r.clusters.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The setups index both clusters, so their number is checked before any of them runs.
    ASSERT_EQ(r.clusters.size(), 2u);
    stage_old(r);
    FinalizeRequest q = r.request();
    c.setup(r, q);
    Done o = finalize(r, q);
    c.check(r, o);
    // Applies to each case, failed runs included: no path may take the state's locks in an order
    // that the lock checker reports.
    EXPECT_FALSE(has(o.log, "lock order violation")) << o.log;
  }
}

}  // namespace
}  // namespace tq
