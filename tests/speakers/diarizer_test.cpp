/*
 * Checks speaker diarization from its smallest helpers up to the whole pipeline: overlap lookup,
 * the mel filter bank, span splitting, environment tunables, model loading, segmentation,
 * clustering and finally sessions loaded from generated ONNX files. Most pipeline tests inject a
 * loader into the Diarizer, so fake sessions stand behind the same calls a real model would get,
 * while synthesized voices supply samples whose speakers are known in advance. A Diarizer needs
 * set_paths before any model can load, and the tests that call segment_turns directly load the
 * segmentation model first. Time is in milliseconds for spans and turns, in seconds for scripted
 * utterances, and in samples at 16000 Hz for audio. Tests that read fixtures need TQ_SOURCE_DIR to
 * point at the source tree.
 */
#include "speakers/diarizer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "support/cluster_reference.hpp"
#include "support/diarizer_fakes.hpp"
#include "support/wav_bytes.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::diarizer {
namespace {

namespace sfs = std::filesystem;
using testing::FakeModels;
using testing::Utterance;

// Holds one environment variable at a value for the length of a scope. The environment belongs to
// the whole process, and the destructor unsets the variable rather than bringing back an earlier
// value, so scopes for the same name must not be nested.
struct EnvVar {
  std::string name;
  // A null value means "run with the variable unset", which is how a test reaches the default.
  explicit EnvVar(std::string n, const char* v) : name(std::move(n)) {
    if (v) setenv(name.c_str(), v, 1);
    else unsetenv(name.c_str());
  }
  ~EnvVar() { unsetenv(name.c_str()); }
};

// Overlap is the smaller end minus the larger start, and it must be above zero to count. For
// 2999..5001 that gives 1 ms with Speaker 2 and 2000 ms with Speaker 3.
TEST(BestOverlap, PicksLargestOverlapFirstOnTiesAndIgnoresEdges) {
  const std::vector<SpeakerSegment> segs = {
      {"Speaker 1", 0, 1000}, {"Speaker 2", 1000, 3000}, {"Speaker 3", 3000, 5000}};
  struct Case {
    int64_t s, e;
    std::optional<std::string> want;
  } cases[] = {
      {500, 2500, "Speaker 2"},   // 500 vs 1500
      {500, 1500, "Speaker 1"},   // 500 vs 500: first wins
      {1000, 1000, std::nullopt}, // zero length
      {5000, 6000, std::nullopt}, // touches the last segment only at its edge
      {-500, 1, "Speaker 1"},     // 1 ms counts
      {2999, 5001, "Speaker 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(best_overlap(c.s, c.e, segs), c.want) << c.s << ".." << c.e;
  }
  // With no segments there is nothing to choose, so even a span of real length gets no speaker.
  EXPECT_EQ(best_overlap(0, 1000, {}), std::nullopt);
}

// Compares the dumped text, not parsed values, because both key order and number formatting
// matter. 0.8f widened to double would print as 0.800000011920929, so the progress has to be
// written in its short float form.
TEST(State, JsonFormHasKindFirst) {
  struct Case {
    State s;
    const char* want;
  } cases[] = {
      {State::idle(), R"({"kind":"idle"})"},
      {State::downloading(0.5f), R"({"kind":"downloading","progress":0.5})"},
      {State::downloading(0.8f), R"({"kind":"downloading","progress":0.8})"},
      {State::loading(), R"({"kind":"loading"})"},
      {State::ready(), R"({"kind":"ready"})"},
      {State::failed("x"), R"({"kind":"failed","message":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(to_json(c.s)), c.want);
}

// ---- filter bank -------------------------------------------------------------------------

TEST(Fbank, MatchesIndependentReference) {
  // The fixture holds the input samples together with the expected filter bank rows, so both sides
  // of the comparison start from the same audio.
  auto text = tq::fs::read_file(sfs::path(std::getenv("TQ_SOURCE_DIR")) / "tests/fixtures/fbank_reference.json");
  ASSERT_TRUE(text.ok());
  auto j = json::parse_strict(*text);
  ASSERT_TRUE(j.ok()) << j.error().chain();
  std::vector<float> samples;
  for (const auto& v : (*j)["samples"]) samples.push_back(v.get<float>());
  const auto& want = (*j)["fbank"];
  Fbank fb = compute_fbank(samples);
  // Must be fatal: the loop below indexes the fixture by frame, and a different frame count would
  // run past its rows.
  ASSERT_EQ(fb.frames, want.size());
  // Keeps just the largest absolute difference, so a single bad bin fails the test and cannot be
  // averaged away. Values lie row by row, frame f and bin b at f * kMelBins + b.
  double worst = 0.0;
  for (size_t f = 0; f < fb.frames; ++f)
    for (size_t b = 0; b < kMelBins; ++b)
      worst = std::max(worst, std::fabs(fb.values[f * kMelBins + b] - want[f][b].get<double>()));
  EXPECT_LT(worst, 1e-3);
}

// All-zero input has no energy in any bin, so each value is the logarithm of the floor. The
// comparison is exact on purpose: the floor is a constant, not a measured value.
TEST(Fbank, SilenceSitsExactlyOnTheLogFloorAndFramesCount) {
  Fbank fb = compute_fbank(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(fb.frames, 98u);
  for (float v : fb.values) ASSERT_EQ(v, std::log(FLT_EPSILON));
  // A constant offset is removed with the DC.
  for (float v : compute_fbank(std::vector<float>(800, 0.3f)).values) ASSERT_EQ(v, std::log(FLT_EPSILON));
  // Frames are 400 samples long and start every 160, with no padding of a partial one: 1 + (n -
  // 400) / 160 in whole numbers, or 0 below 400. 559 gives 1 + 159 / 160 = 1, 560 gives 2, and
  // 16000 gives 1 + 97 = 98.
  struct Case {
    size_t n, frames;
  } cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}, {160000, 998}};
  for (auto c : cases) {
    EXPECT_EQ(fbank_frame_count(c.n), c.frames) << c.n;
    EXPECT_EQ(compute_fbank(std::vector<float>(c.n, 0.1f)).frames, c.frames) << c.n;
  }
}

// Rebuilds the mel layout from its formula so that the filter bank is not checked against itself.
// 81 equal mel steps span 20 to 8000 Hz, and bin b is centred b + 1 steps above the bottom. For
// 1000 Hz: about 1000 mel, less 31.7, over steps of 34.67, is 27.9, so the nearest centre is bin
// 27.
TEST(Fbank, ToneLandsInTheMelBinAroundItsFrequency) {
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel(20.0), delta = (mel(8000.0) - lo) / 81.0;
  for (double hz : {250.0, 1000.0, 3500.0, 6000.0}) {
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    Fbank fb = compute_fbank(x);
    size_t want = 0;
    double gap = 1e9;
    for (size_t b = 0; b < kMelBins; ++b)
      if (double g = std::fabs(lo + static_cast<double>(b + 1) * delta - mel(hz)); g < gap) {
        gap = g;
        want = b;
      }
    // Frame 10 of the 23 that 4000 samples give lies well inside the tone, away from both ends.
    const float* row = fb.values.data() + 10 * kMelBins;
    const size_t got = static_cast<size_t>(std::max_element(row, row + kMelBins) - row);
    // The larger index goes first because size_t would wrap below zero. One bin of slack allows
    // for tones that fall between two centres.
    EXPECT_LE(got > want ? got - want : want - got, 1u) << hz;
  }
}

// ---- helpers and tunables ----------------------------------------------------------------

TEST(Pieces, SeedAndFillSplitsAndWidening) {
  // A seed span of up to 8000 ms stays whole and a longer one is halved. 0..8001 is cut at 4000 by
  // integer division, so the second half takes the odd millisecond and no time is lost between the
  // halves.
  EXPECT_EQ(split_seed_span(0, 9000), (std::vector<Span>{{0, 4500}, {4500, 9000}}));
  EXPECT_EQ(split_seed_span(100, 8100), (std::vector<Span>{{100, 8100}}));
  EXPECT_EQ(split_seed_span(0, 8001), (std::vector<Span>{{0, 4000}, {4000, 8001}}));
  // Fill spans are cut much finer: 2700 ms becomes three pieces of 900, while 1000 ms is still one
  // piece.
  EXPECT_EQ(split_fill_span(0, 2700), (std::vector<Span>{{0, 900}, {900, 1800}, {1800, 2700}}));
  EXPECT_EQ(split_fill_span(0, 1000), (std::vector<Span>{{0, 1000}}));
  // pb..pe is the piece and ts..te the turn around it. A piece under 400 ms is widened to 400
  // about its centre, then shifted to stay inside the turn: 2000..2100 has its centre at 2050 and
  // becomes 1850..2250, whereas 0..100 would start at -150 and is moved to 0..400. A turn under
  // 400 ms limits the result to the turn itself.
  struct Case {
    int64_t pb, pe, ts, te;
    Span want;
  } cases[] = {
      {1000, 1300, 1000, 1300, {1000, 1300}},  // a whole short turn is taken as it is
      {2000, 2100, 0, 9000, {1850, 2250}},     // centred context
      {0, 100, 0, 9000, {0, 400}},             // clamped at the turn start
      {8900, 9000, 0, 9000, {8600, 9000}},     // clamped at the turn end
      {500, 900, 0, 9000, {500, 900}},         // 400 ms stays
  };
  for (auto c : cases) EXPECT_EQ(widen_to_min(c.pb, c.pe, c.ts, c.te), c.want) << c.pb;
}

// A zero or empty vector has no direction, so the result is defined as 0 instead of a division by
// zero.
TEST(Pieces, CosineSimilarity) {
  const std::vector<float> a = {1, 2, 3}, z = {0, 0, 0};
  EXPECT_NEAR(cosine_sim(a, a), 1.0f, 1e-6);
  EXPECT_EQ(cosine_sim(a, z), 0.0f);
  EXPECT_EQ(cosine_sim(a, {}), 0.0f);
  // The norms must use the shorter length as well as the dot product. With the full norm of {1, 2,
  // 3} the result would be 5 / sqrt(14 * 5), about 0.6, instead of 1.
  EXPECT_NEAR(cosine_sim(a, std::vector<float>{1, 2}), 1.0f, 1e-6);  // over the shorter length
  EXPECT_NEAR(cosine_sim(std::vector<float>{1, 0}, std::vector<float>{-1, 0}), -1.0f, 1e-6);
}

// A value that does not parse or falls outside the allowed range gives the default rather than an
// error or a clamped number. The bounds differ by tunable: a threshold of 0 is refused and 1
// accepted, a reassign margin of 0 is accepted, and a minimum RMS of 1 is refused and yields its
// default 0.
TEST(Tunables, RangesAndDefaults) {
  struct Case {
    const char* var;
    const char* value;
    double want;
    // A plain function pointer is enough because the lambdas below capture nothing. They widen
    // each tunable to double so that one table can hold integer and float settings.
    double (*read)();
  };
  auto onset = [] { return static_cast<double>(marginal_onset()); };
  auto min_ms = [] { return static_cast<double>(seed_min_ms()); };
  auto rms = [] { return static_cast<double>(seed_min_rms()); };
  auto thr = [] { return static_cast<double>(cluster_threshold()); };
  auto margin = [] { return static_cast<double>(reassign_margin()); };
  const Case cases[] = {
      {"TARNQUILL_DIAR_SEED_MIN_MS", nullptr, 600, min_ms},  {"TARNQUILL_DIAR_SEED_MIN_MS", "0", 600, min_ms},
      {"TARNQUILL_DIAR_SEED_MIN_MS", "-5", 600, min_ms},     {"TARNQUILL_DIAR_SEED_MIN_MS", "word", 600, min_ms},
      {"TARNQUILL_DIAR_SEED_MIN_MS", " 800 ", 800, min_ms},  {"TARNQUILL_DIAR_SEED_MIN_RMS", "1", 0.0, rms},
      {"TARNQUILL_DIAR_SEED_MIN_RMS", "0.02", 0.02, rms},    {"TARNQUILL_DIAR_THRESHOLD", "0", 0.38, thr},
      {"TARNQUILL_DIAR_THRESHOLD", "1.5", 0.38, thr},        {"TARNQUILL_DIAR_THRESHOLD", "1", 1.0, thr},
      {"TARNQUILL_DIAR_MARGINAL_ONSET", "0", 0.25, onset},   {"TARNQUILL_DIAR_MARGINAL_ONSET", "1", 1.0, onset},
      {"TARNQUILL_DIAR_REASSIGN_MARGIN", "0", 0.0, margin},  {"TARNQUILL_DIAR_REASSIGN_MARGIN", "1.01", 0.05, margin},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so each case starts with the variable cleared. The test changes the
    // environment between reads in one process, so the getters must read it afresh on each call
    // and not keep the first value.
    EnvVar e(c.var, c.value);
    EXPECT_NEAR(c.read(), c.want, 1e-6) << c.var << "=" << (c.value ? c.value : "(unset)");
  }
}

// ---- models and readiness ----------------------------------------------------------------

TEST(Diarizer, PathsSessionsAndLoadErrors) {
  // Walks one Diarizer through its whole model life. The order matters, since the load counter is
  // cumulative and each expected total builds on the steps before it.
  FakeModels m;
  Diarizer d(m.loader());
  EXPECT_EQ(d.state(), State::idle());
  // embed_chunk tries to load its model by itself, so without a path the failure comes from there
  // and not from the audio.
  EXPECT_EQ(d.embed_chunk(std::vector<float>(16000, 0.1f)).error().message(), "embedding model not set");
  EXPECT_EQ(d.ensure_segmentation().error().message(), "segmentation model not set");

  d.set_paths("/m/seg.onnx", "/m/emb.onnx");
  // Ready means that paths are set, not that models are in memory. Nothing has been loaded at this
  // point.
  EXPECT_EQ(d.state(), State::ready());
  ASSERT_TRUE(d.ensure_segmentation().ok());
  ASSERT_TRUE(d.ensure_embedding().ok());
  ASSERT_TRUE(d.ensure_embedding().ok());
  // Three ensure calls but two loads: the second ensure_embedding finds the session already there.
  EXPECT_EQ(*m.loads, 2);

  d.set_paths("/m//./seg.onnx", "/m/emb.onnx");  // the same files: both stay loaded
  EXPECT_TRUE(d.segmentation_loaded());
  EXPECT_TRUE(d.embedding_loaded());
  d.set_paths("/m/seg.onnx", "/m/emb2.onnx");  // only the embedder changes
  EXPECT_TRUE(d.segmentation_loaded());
  EXPECT_FALSE(d.embedding_loaded());
  ASSERT_TRUE(d.ensure_embedding().ok());
  // Just the replaced embedder is loaded again, which takes the count from 2 to 3.
  EXPECT_EQ(*m.loads, 3);

  d.set_paths("/m/missing-seg.onnx", "/m/emb2.onnx");
  // set_paths does not open the files, so a path that cannot be loaded still leaves the state
  // ready. The error appears on the first attempt to load.
  EXPECT_EQ(d.state(), State::ready());
  auto r = d.ensure_segmentation();
  ASSERT_FALSE(r.ok());
  // chain() joins the outer message and its causes with ": ", while message() used elsewhere gives
  // the outer text alone.
  EXPECT_EQ(r.error().chain(), "load segmentation \"/m/missing-seg.onnx\": no such file");
  EXPECT_FALSE(d.segmentation_loaded());
  EXPECT_FALSE(d.ensure_segmentation().ok());  // tried again, not remembered
  // Failed attempts count as well: 3 before, plus the two tries above.
  EXPECT_EQ(*m.loads, 5);
}

// Paths are compared as written, one component at a time. Doubled slashes, "." and a trailing
// slash are ignored, but ".." is not resolved: through a symbolic link, /a/../b need not be /b.
TEST(Diarizer, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"/a/b", "/a/b", true},   {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
               {"/a/b/", "/a/b", true},  {"a/b", "/a/b", false},  {"./a", "a", true},
               {"/a/../b", "/b", false}, {"/a/b", "/a/c", false}, {"./a/./b", "a/b", true}};
  for (auto c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// ---- segmentation ------------------------------------------------------------------------

// Per-window scripted logits: each window index maps to (local speaker, first, last frame).
struct Act {
  size_t local, from, to;  // inclusive frames
};
// Answers each run call with the next entry of the script and ignores the audio. This ties call
// number to window index, so it works only if the segmenter sees one window per call, in time
// order. Calls past the end of the script return silence.
class ScriptedSegmenter final : public InferenceSession {
 public:
  std::vector<std::vector<Act>> windows;
  size_t calls = 0;
  Result<std::optional<std::vector<float>>> run(std::span<const float>, std::span<const int64_t>, Stage*) override {
    // One window is 589 frames of 7 class scores. Every class starts at -10 and the chosen one
    // gets 10, a margin wide enough to leave no doubt about the frame's class.
    std::vector<float> out(589 * 7, -10.0f);
    std::vector<std::vector<bool>> on(589, std::vector<bool>(3, false));
    if (calls < windows.size())
      for (auto a : windows[calls])
        for (size_t f = a.from; f <= a.to; ++f) on[f][a.local] = true;
    ++calls;
    for (size_t f = 0; f < 589; ++f) {
      std::vector<int> act;
      for (int k = 0; k < 3; ++k)
        if (on[f][static_cast<size_t>(k)]) act.push_back(k);
      // Classes stand for sets of speakers: 0 is nobody, 1 to 3 a single local speaker, 4 is {0,
      // 1}, 5 is {0, 2} and 6 is {1, 2}. Locals 1 and 2 together give act[0] = 1, hence 6. There
      // is no class for three at once; such a frame would come out as 4.
      int cls = act.empty() ? 0 : act.size() == 1 ? 1 + act[0] : (act[0] == 0 ? (act[1] == 1 ? 4 : 5) : 6);
      out[f * 7 + static_cast<size_t>(cls)] = 10.0f;
    }
    return std::optional<std::vector<float>>(out);
  }
};

// Runs the real segmentation code over n silent samples with the given script as the model, so the
// turns that come back depend on the script and the track length alone.
Result<std::vector<Turn>> scripted_turns(std::vector<std::vector<Act>> script, uint64_t n) {
  auto seg = std::make_shared<ScriptedSegmenter>();
  seg->windows = std::move(script);
  Diarizer d([seg](const sfs::path&, bool*) -> Result<std::unique_ptr<InferenceSession>> {
    // The loader must hand over a unique_ptr, while the script lives in a shared object. This thin
    // session is what the Diarizer owns, and it passes each call on to the shared segmenter.
    struct Fwd final : InferenceSession {
      std::shared_ptr<ScriptedSegmenter> s;
      Result<std::optional<std::vector<float>>> run(std::span<const float> i, std::span<const int64_t> sh,
                                                    Stage* st) override {
        return s->run(i, sh, st);
      }
    };
    auto f = std::make_unique<Fwd>();
    f->s = seg;
    return std::unique_ptr<InferenceSession>(std::move(f));
  });
  // The loader ignores the names, but they must be set, because loading without a path is an
  // error.
  d.set_paths("seg", "emb");
  TQ_TRY(d.ensure_segmentation());
  return d.segment_turns(std::vector<float>(n, 0.0f), nullptr);
}

// Truncates the frame time to whole milliseconds, as the expected turns require; rounding would
// move some boundaries by 1 ms. Turn ends are exclusive, so a last active frame of 200 is written
// ms(201).
int64_t ms(size_t frame) { return static_cast<int64_t>(std::trunc(static_cast<double>(frame) * kFrameMs)); }

TEST(Segmentation, CleaningFillsShortGapsAndDropsShortBursts) {
  struct Case {
    const char* what;
    std::vector<Act> acts;
    std::vector<Turn> want;
  };
  // In the first case frames 150 to 152 are bridged, giving one turn from 100 to 200. Local 2
  // comes out as speaker 1, not 2, which shows that the dropped burst of local 1 did not use up a
  // track number.
  const Case cases[] = {
      // Local 0 speaks 100..200 with a 3-frame gap; local 1 has a 3-frame burst; local 2 a
      // 6-frame burst, which stays.
      {"gaps and bursts",
       {{0, 100, 149}, {0, 153, 200}, {1, 300, 302}, {2, 400, 405}},
       {{{0}, ms(100), ms(201)}, {{1}, ms(400), ms(406)}}},
      // Silence before the first active frame of a window is not a gap between speech.
      {"leading silence", {{0, 3, 100}}, {{{0}, ms(3), ms(101)}}},
  };
  for (const auto& c : cases) {
    // 160000 samples are exactly one window, so each case needs a one-entry script.
    auto turns = scripted_turns({c.acts}, 160000);
    ASSERT_TRUE(turns.ok()) << turns.error().chain();
    EXPECT_EQ(*turns, c.want) << c.what;
  }
}

TEST(Segmentation, BestAssignmentNeedsFourFramesOfOverlap) {
  using A = std::vector<std::optional<size_t>>;
  // Each row chooses at most one column, and an overlap below 4 counts as no match. In the third
  // case taking the biggest cell first would give 9 and leave the second row with 0; 5 + 8 = 13 is
  // better. In the last, row 1 loses column 0 and its 3 in column 1 is too little.
  struct Case {
    std::vector<std::vector<uint32_t>> overlap;
    A want;
  } cases[] = {
      {{{3}}, {std::nullopt}},
      {{{4}}, {0}},
      {{{5, 9}, {0, 8}}, {0, 1}},  // the largest total, each track once
      {{{9, 3}, {8, 3}}, {0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(best_assignment(c.overlap), c.want);
}

TEST(Segmentation, ShortTrackIsOnePaddedWindowCutAtItsLastFrame) {
  // 80000 samples are half a window. The script is active on all 589 frames, padding included, so
  // a turn that ends at frame 295 proves that the padded part was cut off.
  const size_t F = frame_count(80000);
  ASSERT_EQ(F, 295u);
  auto turns = scripted_turns({{{0, 0, 588}}}, 80000);
  ASSERT_TRUE(turns.ok());
  EXPECT_EQ(*turns, (std::vector<Turn>{{{0}, 0, ms(F)}}));
}

TEST(Segmentation, TracksKeepIdentityAcrossTheOverlap) {
  // The global frame at which window 1 begins. Windows are 160000 samples long and start every
  // 80000, so 240000 samples make exactly two.
  const size_t O = window_first_frame(80000);
  // Window 0: voice A (local 1) in its second half. Window 1: A continues as local 2, and a
  // new voice as local 0 after A stops.
  auto turns = scripted_turns({{{1, 300, 588}}, {{2, 0, 400}, {0, 450, 588}}}, 240000);
  ASSERT_TRUE(turns.ok());
  // In the overlap the later window's activity replaces the earlier one's.
  EXPECT_EQ(*turns, (std::vector<Turn>{{{0}, ms(O), ms(O + 401)}, {{1}, ms(O + 450), ms(O + 589)}}));
}

TEST(Segmentation, WithAllTracksOpenANewVoiceReusesTheLeastRecentTrack) {
  // Each window brings three new voices after the overlap, so eight windows open 24 tracks;
  // only the last window's speech survives (each later window erases the overlap).
  const std::vector<Act> three = {{0, 300, 380}, {1, 400, 480}, {2, 500, 580}};
  auto eight = scripted_turns(std::vector<std::vector<Act>>(8, three), 80000 * 7 + 160000);
  ASSERT_TRUE(eight.ok());
  ASSERT_EQ(eight->size(), 3u);
  // Windows open three tracks each, so the eighth gets 7 * 3 = 21 up to 23. Lower numbers here
  // would mean that voices had been joined without any overlap.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(eight->at(i).speakers, (std::vector<size_t>{21 + i}));
  // A ninth window finds no free track and no overlap: the least recently active one, track 0.
  auto nine = scripted_turns(std::vector<std::vector<Act>>(9, three), 80000 * 8 + 160000);
  ASSERT_TRUE(nine.ok());
  ASSERT_EQ(nine->size(), 3u);
  // Three separate turns, all on track 0: the reuse rule picks the same track for each local of
  // the ninth window.
  for (const auto& t : *nine) EXPECT_EQ(t.speakers, (std::vector<size_t>{0}));
}

// ---- the pipeline with stand-in models ---------------------------------------------------

std::vector<Utterance> three_voices() {
  // Voice 2 speaks first, then 0 and 1; turns of 2.5 to 7 s, some overlapping by 0.8 s.
  return {{2, 0.5, 6.0},   {0, 6.3, 12.0}, {1, 11.2, 17.5}, {2, 18.0, 21.0}, {0, 21.2, 28.0},
          {1, 28.3, 33.0}, {2, 32.2, 39.0}, {0, 39.5, 45.0}, {1, 45.3, 52.0}, {2, 52.5, 58.0}};
}

// Result of scoring a diarization against its script.
struct Purity {
  // Counts labels that overlap at least one utterance; a label heard only in silence is left out.
  size_t speakers = 0;
  double purity = 0.0;
  std::map<size_t, std::string> label_of_voice;
};
// Votes are gathered per label, not per segment: each label is credited with the voice it shares
// the most milliseconds with, and purity is the credited time over all shared time. A label with
// 9000 ms of voice 0 and 1000 ms of voice 1 scores 0.9. Where two utterances overlap, the same
// stretch votes for both.
Purity purity(const std::vector<SpeakerSegment>& segs, const std::vector<Utterance>& script) {
  // For each segment, the voice that sounds through most of it.
  std::map<std::string, std::map<size_t, int64_t>> by_label;
  int64_t total = 0, right = 0;
  for (const auto& s : segs)
    for (const auto& u : script) {
      // A zero or negative result means that the segment and the utterance do not meet, and it
      // must not be added to the votes.
      const int64_t ov = std::min<int64_t>(s.end_ms, static_cast<int64_t>(u.end_s * 1000)) -
                         std::max<int64_t>(s.start_ms, static_cast<int64_t>(u.start_s * 1000));
      if (ov > 0) by_label[s.speaker][u.voice] += ov;
    }
  Purity p;
  p.speakers = by_label.size();
  for (auto& [label, votes] : by_label) {
    int64_t best = 0, sum = 0;
    size_t voice = 0;
    for (auto [v, t] : votes) {
      sum += t;
      if (t > best) best = t, voice = v;
    }
    total += sum;
    right += best;
    // If two labels are won by the same voice, the later label in map order replaces the earlier
    // one. Callers therefore check the speaker count too.
    p.label_of_voice[voice] = label;
  }
  // Without any overlap the answer is 0 rather than 0 / 0.
  p.purity = total ? static_cast<double>(right) / static_cast<double>(total) : 0.0;
  return p;
}

// Runs the full path from samples to labelled segments and voiceprints, then repeats it with a
// speaker cap and with a constraint on the same audio.
TEST(Pipeline, SeparatesSyntheticVoicesNumberedByFirstAppearance) {
  FakeModels m;
  Diarizer d(m.loader());
  d.set_paths("seg.onnx", "emb.onnx");
  const auto script = three_voices();
  const auto x = testing::synth(script, 60.0);
  auto r = d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_EQ(r->voiceprints.size(), 3u);
  Purity p = purity(r->segments, script);
  EXPECT_EQ(p.speakers, 3u);
  // Even perfect labels cannot reach 1 here. The script has 56.5 s of utterances with two overlaps
  // of 0.8 s, and segments carry one label at a time, so 1.6 s votes for the wrong voice: 54.9 /
  // 56.5 is about 0.97.
  EXPECT_GT(p.purity, 0.95);
  // Labels follow the order of first speech, not the voice numbers, and voice 2 opens the script.
  EXPECT_EQ(p.label_of_voice[2], "Speaker 1");
  EXPECT_EQ(p.label_of_voice[0], "Speaker 2");
  EXPECT_EQ(p.label_of_voice[1], "Speaker 3");
  uint64_t windows = 0;
  for (size_t i = 0; i < r->voiceprints.size(); ++i) {
    const auto& v = r->voiceprints[i];
    EXPECT_EQ(v.speaker, fmt::format("Speaker {}", i + 1));
    ASSERT_EQ(v.embedding.size(), 192u);
    // Voiceprints must have unit length, so the squared components add up to 1.
    double n2 = 0;
    for (float e : v.embedding) n2 += static_cast<double>(e) * e;
    EXPECT_NEAR(n2, 1.0, 1e-5);
    windows += v.windows;
  }
  EXPECT_GE(windows, 10u);
  EXPECT_TRUE(std::is_sorted(r->segments.begin(), r->segments.end(),
                             [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; }));
  // Segments may touch but not overlap, even where the script has two people talking at once.
  for (size_t i = 1; i < r->segments.size(); ++i) EXPECT_LE(r->segments[i - 1].end_ms, r->segments[i].start_ms);

  // A bound of two people caps the speakers.
  auto capped = d.diarize_samples(x, nullptr, {}, {}, nullptr, 2);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->voiceprints.size(), 2u);
  // Constraints keep two seeds of one voice apart.
  auto split = d.diarize_samples(
      x, [](const std::vector<Span>& w) { return WindowConstraints{{{0, w.size() - 1}}, {}, {}}; }, {}, {}, nullptr,
      std::nullopt);
  ASSERT_TRUE(split.ok());
  // The first and last seeds both come from voice 2, at 0.5 and 52.5 s. Forbidding their merge
  // splits that voice in two, which makes four speakers out of three.
  EXPECT_EQ(split->voiceprints.size(), 4u);
}

// Shows that clustering labels are not final: a seed placed with the wrong voice by a constraint
// can still move afterwards.
TEST(Pipeline, SeedsForcedTogetherAreReassignedToTheirNearestSpeaker) {
  FakeModels m;
  Diarizer d(m.loader());
  d.set_paths("seg.onnx", "emb.onnx");
  const std::vector<Utterance> script = {{0, 0.5, 5.0},   {1, 5.5, 11.0},  {0, 11.5, 17.0},
                                         {1, 17.5, 23.0}, {0, 23.5, 29.0}, {1, 29.5, 35.0}};
  const auto x = testing::synth(script, 36.0);
  // One seed per utterance, in order. A must-link puts the first of voice 1 with voice 0, a
  // cannot-link keeps the two voices apart; reassignment to the nearest centroid then puts
  // the forced seed back with its own voice.
  auto constrained = [](const std::vector<Span>& w) {
    WindowConstraints c;
    // The pairs are seed indices and mean the intended utterances only when there is one seed for
    // each of the six. With any other count no constraint is set.
    if (w.size() == 6) {
      c.must = {{0, 1}};
      c.cannot = {{2, 3}};
    }
    return c;
  };
  auto r = d.diarize_samples(x, constrained, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  Purity p = purity(r->segments, script);
  EXPECT_EQ(p.speakers, 2u);
  // Tells the two outcomes apart. If the forced 5.5 s seed stayed with the other voice, purity
  // would be about 26.5 / 32 = 0.83.
  EXPECT_GT(p.purity, 0.95);
}

TEST(Pipeline, SilenceAndWrongModelOutputs) {
  FakeModels m;
  Diarizer d(m.loader());
  // The lack of a model is reported even for a track of 10 samples, too short to hold any speech.
  EXPECT_EQ(d.diarize_samples(std::vector<float>(10), nullptr, {}, {}, nullptr, std::nullopt).error().message(),
            "segmentation model not set");
  d.set_paths("seg.onnx", "emb.onnx");
  // Silence is a valid recording: the call succeeds with empty lists, so callers must be ready for
  // a result without speakers.
  auto silent = d.diarize_samples(std::vector<float>(16000 * 12, 0.0f), nullptr, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent->segments.empty());
  EXPECT_TRUE(silent->voiceprints.empty());

  const auto x = testing::synth({{0, 0.5, 9.0}}, 12.0);
  // The expected size is 589 * 7 = 4123 values, and fewer are refused before anything is read from
  // them.
  m.seg->output_values = 4;
  EXPECT_EQ(d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt).error().chain(),
            "segmentation output too small: 4 expected 4123");
  // Large enough to pass the size check, but not 589 rows of 7, so the next step rejects it.
  m.seg->output_values = 4200;
  EXPECT_EQ(d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt).error().message(),
            "reshape segmentation output");
  // Puts the segmenter back to its correct size, so that the failures below can come only from the
  // embedder.
  m.seg->output_values = 589 * 7;

  auto chunk = d.embed_chunk(std::span<const float>(x).subspan(16000, 16000));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->size(), 192u);
  // 300 samples are fewer than the 400 of one frame, so there are no features to embed.
  EXPECT_EQ(d.embed_chunk(std::vector<float>(300, 0.1f)).error().message(), "compute fbank");
  // Stays in force for the last run below, where each embedding attempt then fails.
  m.emb->dims = 100;
  EXPECT_EQ(d.embed_chunk(std::span<const float>(x).subspan(16000, 16000)).error().message(),
            "embedding model returned 100 dims, expected 192 — wrong or corrupt embedder ONNX");
  // Seeds the embedder fails on become fill, whose pieces are dropped: no speakers, no error.
  auto none = d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->voiceprints.empty());
}

// Feeds growing prefixes of one track into a cache, then checks that the final run gives exactly
// the result of an uncached run with far fewer model calls.
TEST(Pipeline, PrecomputedPrefixesGiveTheSameResultAndLeaveOnlyTheTail) {
  const auto script = three_voices();
  const auto x = testing::synth(script, 60.0);

  FakeModels plain_m;
  Diarizer plain(plain_m.loader());
  plain.set_paths("seg.onnx", "emb.onnx");
  auto want = plain.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(want.ok());
  // The cost of a run without a cache, used as the yardstick at the end.
  const int plain_emb_runs = plain_m.emb->runs;

  FakeModels m;
  Diarizer d(m.loader());
  FeatureCache cache;
  EXPECT_TRUE(d.precompute_features(x, cache).ok());  // no paths: nothing to do
  d.set_paths("seg.onnx", "emb.onnx");
  // 150000 samples do not fill a window of 160000, so nothing may be cached yet: the window would
  // look different once more audio arrived.
  EXPECT_TRUE(d.precompute_features(std::span<const float>(x).first(150000), cache).ok());  // under one window
  EXPECT_EQ(cache.segmentation_count(), 0u);
  for (double secs : {12.0, 19.0, 33.5, 47.0})
    ASSERT_TRUE(d.precompute_features(std::span<const float>(x).first(static_cast<size_t>(secs * 16000)), cache).ok());
  // End of the last window that lies wholly inside the 47 s prefix. 752000 - 160000 = 592000 holds
  // 7 whole steps of 80000, so u is 720000 and windows 0 to 7 make 8 cache entries.
  const uint64_t u = 160000 + (47 * 16000 - 160000) / 80000 * 80000;
  EXPECT_EQ(cache.segmentation_count(), (u - 160000) / 80000 + 1);
  EXPECT_GT(cache.embedding_count(), 5u);

  // The counters already include the precompute runs, so the final pass is measured as a
  // difference.
  const int seg_before = m.seg->runs, emb_before = m.emb->runs;
  const int cached_windows = static_cast<int>(cache.segmentation_count());
  auto got = d.diarize_samples(x, nullptr, {}, {}, &cache, std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->segments, want->segments);
  ASSERT_EQ(got->voiceprints.size(), want->voiceprints.size());
  for (size_t i = 0; i < got->voiceprints.size(); ++i) {
    // Exact float equality is intended. Cached features must be the same values a fresh run
    // computes, not merely close ones.
    EXPECT_EQ(got->voiceprints[i].embedding, want->voiceprints[i].embedding);
    EXPECT_EQ(got->voiceprints[i].windows, want->voiceprints[i].windows);
  }
  // Windows start every 5 s; the last starts before the end of the 60 s track.
  const int total_windows = static_cast<int>((x.size() - 160000 + 79999) / 80000) + 1;
  // 960000 samples need (800000 + 79999) / 80000 + 1 = 11 windows; with 8 cached, the segmenter
  // runs 3 more times.
  EXPECT_EQ(m.seg->runs - seg_before, total_windows - cached_windows);
  EXPECT_LT(m.emb->runs - emb_before, plain_emb_runs / 2);
}

TEST(Pipeline, ReadsTheTrackFile) {
  // The process id keeps test processes running at the same time out of each other's files.
  const sfs::path dir = sfs::temp_directory_path() / ("tq-diar-" + std::to_string(getpid()));
  sfs::create_directories(dir);
  FakeModels m;
  Diarizer d(m.loader());
  d.set_paths("seg.onnx", "emb.onnx");
  const auto x = testing::synth({{0, 0.5, 5.0}, {1, 5.5, 11.0}}, 12.0);
  std::vector<int16_t> pcm(x.size());
  // Scaling by 32767 keeps a full-scale sample of 1.0 inside the int16 range; 32768 would overflow
  // it.
  for (size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<int16_t>(std::lround(x[i] * 32767.0f));
  testing::write_bytes(dir / "ok.wav", testing::canonical_wav(pcm));
  auto r = d.diarize_with_voiceprints_cached(dir / "ok.wav", {}, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->voiceprints.size(), 2u);

  testing::write_bytes(dir / "8k.wav", testing::wav_bytes({1, 1, 8000, 16}, testing::pcm16({1, 2})));
  testing::write_bytes(dir / "24.wav", testing::wav_bytes({1, 1, 16000, 24}, std::string(6, '\0')));
  testing::write_bytes(dir / "empty.wav", testing::canonical_wav({}));
  // A null want marks the case whose message contains the temporary path, which is not known when
  // the table is written.
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {{"8k.wav", "diarizer expects 16000 Hz, got 8000"},
               {"24.wav", "unsupported wav Int 24-bit"},
               {"absent.wav", nullptr}};
  for (auto c : cases) {
    auto e = d.diarize_with_voiceprints_cached(dir / c.file, {}, {}, {}, nullptr, std::nullopt);
    ASSERT_FALSE(e.ok()) << c.file;
    if (c.want) EXPECT_EQ(e.error().message(), c.want);
    else EXPECT_EQ(e.error().message(), "open wav " + tq::text::debug_quote((dir / c.file).string()));
  }
  // A wav without samples is treated like silence: success with no segments.
  auto empty = d.diarize_with_voiceprints_cached(dir / "empty.wav", {}, {}, {}, nullptr, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->segments.empty());
  sfs::remove_all(dir);
}

// Two different names are seen at 1000 and 6000 ms, inside windows 0 and 1; window 2 has no
// observation and so appears in no pair. The pair always becomes a hold, but turns into a
// cannot-link only with the switch on.
TEST(Pipeline, VisionPairsConstrainOnlyWithTheSwitchButAlwaysHold) {
  const std::vector<vision::VisionObservation> obs = {{1000, {{"Mira", true, 0.9f, "ocr"}}},
                                                      {6000, {{"Jon", true, 0.9f, "ocr"}}}};
  const std::vector<Span> windows = {{0, 4000}, {5000, 9000}, {10000, 12000}};
  {
    EnvVar off("TARNQUILL_VISION_BIND", nullptr);
    WindowConstraints c = vision_constraints(obs)(windows);
    EXPECT_TRUE(c.cannot.empty());
    EXPECT_TRUE(c.must.empty());
    EXPECT_EQ(c.hold, (PairSet{{0, 1}}));
  }
  // Must come after the block above has closed, since the destructor of off would otherwise clear
  // the variable while on still needs it.
  EnvVar on("TARNQUILL_VISION_BIND", "1");
  WindowConstraints c = vision_constraints(obs)(windows);
  EXPECT_EQ(c.cannot, (PairSet{{0, 1}}));
  EXPECT_EQ(c.hold, (PairSet{{0, 1}}));
}

// ---- clustering --------------------------------------------------------------------------

std::vector<float> unit(std::vector<float> v) { return l2_normalized(std::move(v)); }

// Runs the optimized clustering against a literal reference on random input and demands identical
// labels. Any change to merge order or tie-breaking in one must be matched in the other.
TEST(Clustering, FastFormTakesTheLiteralDecisions) {
  // A fixed seed makes the generator repeat its sequence, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    // Most rounds use 2 to 71 seeds; every tenth may go up to 161 to reach larger merge sequences.
    const size_t n = 2 + rng() % (round % 10 == 0 ? 160 : 70), dims = 4 + rng() % 6, centres = 1 + rng() % 9;
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> c(centres, std::vector<float>(dims));
    for (auto& v : c)
      for (auto& x : v) x = g(rng);
    // Every third round repeats exact copies of the centres, so average links tie exactly.
    const float spread = round % 3 == 0 ? 0.0f : 0.2f + static_cast<float>(rng() % 10) / 10.0f;
    std::vector<std::vector<float>> seeds(n, std::vector<float>(dims));
    for (auto& s : seeds) {
      const auto& base = c[rng() % centres];
      for (size_t k = 0; k < dims; ++k) s[k] = base[k] + spread * g(rng);
    }
    // Draws up to count pairs, smaller index first, and skips a seed paired with itself.
    // Duplicates are kept, and the cannot, must and hold lists may contradict each other; both
    // forms have to settle that in the same way.
    auto pairs = [&](size_t count) {
      PairSet p;
      for (size_t i = 0; i < count; ++i) {
        size_t a = rng() % n, b = rng() % n;
        if (a != b) p.emplace_back(std::min(a, b), std::max(a, b));
      }
      return p;
    };
    const PairSet cannot = pairs(rng() % 4), must = pairs(rng() % 3), hold = pairs(rng() % 5);
    const size_t cap = 1 + rng() % 6;
    const float tau = 0.2f + static_cast<float>(rng() % 70) / 100.0f;
    EXPECT_EQ(cluster_seeds(seeds, cannot, must, cap, hold, tau),
              testing::cluster_seeds_literal(seeds, cannot, must, cap, hold, tau))
        << "round " << round;
  }

  // Two must-linked groups of 3,001 seeds whose voices are 0.99 alike: one speaker. Their
  // similarity sum is far beyond what 2^-40 units in 64 bits can hold.
  const auto a = unit({1, 0, 0, 0}), b = unit({0.99f, std::sqrt(1.0f - 0.99f * 0.99f), 0, 0});
  // 3,001 * 3,001 pairs at 0.99 sum to about 8.92 million, while a signed 64-bit count of 2^-40
  // units ends at 2^23, about 8.39 million. With groups below roughly 2,900 the sum would fit and
  // the case would lose its point.
  const size_t half = 3001;
  std::vector<std::vector<float>> seeds;
  PairSet must;
  for (size_t i = 0; i < 2 * half; ++i) {
    seeds.push_back(i < half ? a : b);
    // Links each seed to the one before it, which chains a group together. Index half is skipped,
    // or the two groups would be must-linked and no longer joined by similarity.
    if (i != 0 && i != half) must.emplace_back(i - 1, i);
  }
  // Two NaN voiceprints on top: they link to nothing and end up on their own.
  std::vector<float> nan_seed(4, NAN);
  seeds.push_back(nan_seed);
  seeds.push_back(nan_seed);
  const auto fast = cluster_seeds(seeds, {}, must, 6, {}, 0.38f);
  EXPECT_EQ(fast, testing::cluster_seeds_literal(seeds, {}, must, 6, {}, 0.38f));
  ASSERT_EQ(fast.size(), seeds.size());
  // The first seed of one group and the last of the other share a label, so the groups did merge.
  EXPECT_EQ(fast[0], fast[2 * half - 1]);
  EXPECT_NE(fast[0], fast[2 * half]);
}

// The arguments after the seeds are the cannot, must, cap, hold and threshold settings, in that
// order. Labels are numbered by first appearance, so {b, a, a2} gives 0, 1, 1.
TEST(Clustering, ConstraintsCapAndHolds) {
  const auto a = unit({1, 0, 0, 0}), a2 = unit({0.99f, 0.1f, 0, 0}), b = unit({0, 1, 0, 0});
  EXPECT_TRUE(cluster_seeds({}, {}, {}, 6, {}, 0.38f).empty());
  EXPECT_EQ(cluster_seeds({a}, {}, {}, 6, {}, 0.38f), (std::vector<size_t>{0}));
  EXPECT_EQ(cluster_seeds({b, a, a2}, {}, {}, 6, {}, 0.38f), (std::vector<size_t>{0, 1, 1}));
  // A cannot-link pair stays apart at similarity 0.99.
  EXPECT_EQ(cluster_seeds({a, a2}, {{0, 1}}, {}, 6, {}, 0.38f), (std::vector<size_t>{0, 1}));
  // Must-link joins before anything else.
  EXPECT_EQ(cluster_seeds({a, b}, {}, {{0, 1}}, 6, {}, 0.38f), (std::vector<size_t>{0, 0}));
  // A hold pair blocks only forced merges.
  EXPECT_EQ(cluster_seeds({a, a2}, {}, {}, 6, {{0, 1}}, 0.38f), (std::vector<size_t>{0, 0}));
  // The cap asks for one speaker, but the hold forbids the forced merge, so two remain. The next
  // line drops the hold, and the cap joins two voices of similarity 0.
  EXPECT_EQ(cluster_seeds({a, b}, {}, {}, 1, {{0, 1}}, 0.38f), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cluster_seeds({a, b}, {}, {}, 1, {}, 0.38f), (std::vector<size_t>{0, 0}));

  // Eight orthogonal voices: forced merges bring them to the cap.
  std::vector<std::vector<float>> eight;
  // Each vector points along its own axis, so all similarities are 0 and no pair reaches the
  // threshold. Whatever merges happen below are forced by the cap.
  for (size_t i = 0; i < 8; ++i) {
    std::vector<float> v(8, 0.0f);
    v[i] = 1.0f;
    eight.push_back(v);
  }
  // Largest label plus one equals the number of clusters only because labels are dense from 0. The
  // list must not be empty.
  auto count = [](const std::vector<size_t>& l) { return *std::max_element(l.begin(), l.end()) + 1; };
  EXPECT_EQ(count(cluster_seeds(eight, {}, {}, 6, {}, 0.38f)), 6u);
  EXPECT_EQ(count(cluster_seeds(eight, {}, {}, 3, {}, 0.38f)), 3u);
  // Threshold 1: only identical voiceprints merge by threshold.
  EXPECT_EQ(count(cluster_seeds({a, a, a2}, {}, {}, 6, {}, 1.0f)), 2u);

  // Two substantial clusters below the near-tie floor are never forced together.
  std::vector<std::vector<float>> two;
  for (int i = 0; i < 5; ++i) two.push_back(a);
  for (int i = 0; i < 5; ++i) two.push_back(b);
  EXPECT_EQ(count(cluster_seeds(two, {}, {}, 1, {}, 0.38f)), 2u);
  // Leaves 5 seeds against 4. The smaller cluster no longer counts as substantial, so the cap may
  // force the pair together.
  two.pop_back();
  EXPECT_EQ(count(cluster_seeds(two, {}, {}, 1, {}, 0.38f)), 1u);
}

// A piece of at most 1 s between two pieces of another label takes over that label, and touching
// pieces of equal label are then joined. In the last case, 1 0 1 0 1, judging all pieces at once
// by their original neighbours would turn the middle 1 into 0; the expected result is a single
// piece.
TEST(Clustering, FillPiecesAreSmoothedWithinTheirEntry) {
  using P = std::vector<LabeledPiece>;
  struct Case {
    P in, want;
  } cases[] = {
      {{{0, 900, 1}, {900, 1800, 0}, {1800, 2700, 1}}, {{0, 2700, 1}}},                  // 2.7 s in three
      {{{0, 900, 1}, {900, 1800, 0}}, {{0, 900, 1}, {900, 1800, 0}}},                      // two pieces: no smoothing
      {{{0, 1000, 1}, {1000, 2001, 0}, {2001, 3000, 1}}, {{0, 1000, 1}, {1000, 2001, 0}, {2001, 3000, 1}}},  // > 1 s
      {{{0, 1000, 1}, {1000, 2000, 0}, {2000, 3000, 1}}, {{0, 3000, 1}}},                 // exactly 1 s: smoothed
      {{{0, 400, 2}, {600, 1000, 2}}, {{0, 400, 2}, {600, 1000, 2}}},                      // a gap keeps them apart
      {{{0, 900, 1}, {900, 1800, 0}, {1800, 2700, 1}, {2700, 3600, 0}, {3600, 4500, 1}}, {{0, 4500, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(smooth_fill_pieces(c.in), c.want);
}

TEST(Clustering, NearestCentroidFirstOnTies) {
  EXPECT_EQ(nearest_centroid(std::vector<float>{1, 0}, {}), std::nullopt);
  // Both copies of {1, 1} have similarity 0.71, and the lower index wins. On the next line both
  // similarities are 0, which is still a valid choice: only an empty list gives none.
  EXPECT_EQ(nearest_centroid(std::vector<float>{1, 0}, {{0, 1}, {1, 1}, {1, 1}}), 1u);
  EXPECT_EQ(nearest_centroid(std::vector<float>{1, 0}, {{0, 1}, {0, 2}}), 0u);
}

// ---- ONNX Runtime with generated stand-in models ----------------------------------------

class Onnx : public ::testing::Test {
 protected:
  // Remains empty when SetUp skips, which tells TearDown that there is nothing to delete.
  sfs::path dir;
  // Builds three small models by running the fixture scripts, so no binary model has to be stored.
  // A machine without the interpreter skips the test instead of failing it.
  void SetUp() override {
    if (!sfs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3 to generate the stand-in models";
    dir = sfs::temp_directory_path() / ("tq-onnx-" + std::to_string(getpid()));
    sfs::create_directories(dir);
    const sfs::path fx = sfs::path(std::getenv("TQ_SOURCE_DIR")) / "tests/fixtures";
    for (const char* m : {"segmentation", "embedding", "matmul"}) {
      // The quotes keep paths with spaces in one piece for the shell. Only standard output is
      // discarded, so a script's error text still shows.
      const std::string cmd = "/usr/bin/python3 '" + (fx / (std::string("make_") + m + "_onnx.py")).string() + "' '" +
                              (dir / (std::string(m) + ".onnx")).string() + "' >/dev/null";
      // A fatal failure here keeps the test body from running on model files that were not
      // written.
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    if (!dir.empty()) sfs::remove_all(dir);
  }
};

TEST_F(Onnx, RunsStandInModelsAndReportsBadOnes) {
  // Built without a loader argument, so the default one opens the files, unlike the tests above
  // with their injected sessions.
  Diarizer d;
  d.set_paths(dir / "segmentation.onnx", dir / "embedding.onnx");
  const auto x = testing::synth({{0, 0.5, 11.0}}, 12.0);
  auto v = d.embed_chunk(std::span<const float>(x).first(16000));
  ASSERT_TRUE(v.ok()) << v.error().chain();
  ASSERT_EQ(v->size(), 192u);
  double n2 = 0;
  for (float e : *v) n2 += static_cast<double>(e) * e;
  EXPECT_NEAR(n2, 1.0, 1e-4);
  // segment_turns is called directly here, so the model is loaded first; embed_chunk above loaded
  // its own.
  ASSERT_TRUE(d.ensure_segmentation().ok());
  auto turns = d.segment_turns(x, nullptr);
  ASSERT_TRUE(turns.ok()) << turns.error().chain();
  FeatureCache cache;
  // Only success is checked, since the generated models are there to exercise the session calls
  // and not to recognise voices.
  EXPECT_TRUE(d.diarize_samples(x, nullptr, {}, {}, &cache, std::nullopt).ok());

  // A model of the wrong shape as the segmenter: four outputs per window.
  d.set_paths(dir / "matmul.onnx", dir / "embedding.onnx");
  EXPECT_EQ(d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt).error().message(),
            "segmentation output too small: 4 expected 4123");
  // ... and as the embedder its input does not fit.
  d.set_paths(dir / "segmentation.onnx", dir / "matmul.onnx");
  // The file loads without trouble here; the error comes when the session runs, so it carries a
  // different message from the load failure below.
  EXPECT_EQ(d.embed_chunk(std::span<const float>(x).first(16000)).error().message(), "embedding session.run");

  testing::write_bytes(dir / "corrupt.onnx", "not a model at all");
  d.set_paths(dir / "segmentation.onnx", dir / "corrupt.onnx");
  auto bad = d.embed_chunk(std::span<const float>(x).first(16000));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "load embedding " + tq::text::debug_quote((dir / "corrupt.onnx").string()));
  // More than one phrase means that the underlying cause is kept beneath the outer message and not
  // replaced by it.
  EXPECT_GT(bad.error().phrases().size(), 1u);
}

}  // namespace
}  // namespace tq::diarizer
