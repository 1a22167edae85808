// Chunked transcription during a recording: the cut rules, the worker over growing and
// faulty tracks with a scripted engine, the start rules and the finalisation check.
#include "support/temp_dir.hpp"
#include "audio/incremental.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/diarizer_fakes.hpp"
#include "support/growing_tracks.hpp"
#include "support/synth_audio.hpp"

namespace tq::incremental {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FastClock;
using testing::ScopedEnv;
using testing::SharedTranscriber;
using transcriber::EngineSegment;

// Samples in one second at 16 kHz, which makes 16 samples a millisecond, the factor the time
// conversions below rely on.
constexpr size_t kSec = 16000;

// The process id keeps parallel runs apart, and the test name keeps tests apart within a run. A
// loop that creates one per case gets the same path again, which is why the constructor empties it
// first.
struct TempDir {
  fs::path path;
  TempDir() {
    // The leading :: matters: inside this namespace plain testing finds the project's own test
    // helpers, not GoogleTest.
    path = fs::path(::testing::TempDir()) / ("tq-inc-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// One segment per 2 s of decoded audio; optionally an error for loud or quiet buffers, so a
// test can fail the system track's passes (loud) or the microphone's (quiet) alone.
enum class FailOn { none, loud, quiet, all };
void script_engine(testing::FakeSpeechEngine::Script& s, FailOn fail = FailOn::none) {
  s.on_full = [fail](std::span<const float> x) -> Result<std::vector<EngineSegment>> {
    const float level = testing::rms(x);
    // The level 0.1 divides the tracks: the tests keep the microphone's noise well below it and
    // the far side above it.
    if (fail == FailOn::all || (fail == FailOn::loud && level > 0.1f) || (fail == FailOn::quiet && level < 0.1f))
      return make_error("boom");
    std::vector<EngineSegment> out;
    // Engine times are in units of 10 ms. A 10 s chunk gives k = 0 to 4, the last segment running
    // from 8.1 s to 9.5 s. An interval not wholly inside the buffer gives none, so a buffer under
    // 2 s decodes to nothing.
    for (int64_t k = 0; (k + 1) * 2 * static_cast<int64_t>(kSec) <= static_cast<int64_t>(x.size()); ++k)
      out.push_back({k * 200 + 10, k * 200 + 150, "alpha " + std::to_string(k)});
    return out;
  };
}

// A diarizer with no loader and no model paths, for tests that look only at transcription, echo
// handling or the start rules.
DiarizerRef no_diarizer() {
  return DiarizerRef::over(std::make_shared<Locked<diarizer::Diarizer>>());
}

// Builds the state a valid start leaves behind. The canceller waits for its bootstrap only when
// there is a system track, since without a far side there is no echo reference. The finalisation
// check compares the model path and language set here with its own arguments.
SharedState valid_state(const std::optional<fs::path>& mic, const std::optional<fs::path>& sys) {
  IncState s;
  if (mic) s.mic_path = mic->string();
  if (sys) s.sys_path = sys->string();
  s.model_path = "/models/tiny.bin";
  s.language = "en";
  s.aec = sys ? AecPhase::waiting() : AecPhase::off();
  s.valid = true;
  return std::make_shared<Locked<IncState>>(std::move(s));
}

// Runs the worker on this thread until it leaves by itself (or a guard stops it).
void run_until_it_leaves(SharedTranscriber& tr, const SharedState& state, WorkerIo io, double guard_secs = 10) {
  auto stop = std::make_shared<StopFlag>();
  std::thread guard([stop, guard_secs] { stop->wait_for(static_cast<int64_t>(guard_secs * 1000)); stop->request_stop(); });
  worker_loop(tr.ref, no_diarizer(), state, stop, io);
  stop->request_stop();
  guard.join();
}

template <typename Fn>
auto locked_view(const SharedState& s, Fn fn) {
  std::lock_guard lk(s->mu);
  return fn(s->value);
}

WorkerIo fast_io() {
  WorkerIo io;
  io.clock = std::make_shared<FastClock>();
  return io;
}

// ---- tunables ------------------------------------------------------------------------------

TEST(IncrementalTunables, ChunkLengthAndOfflineSwitch) {
  // Lengths are clamped to 10 to 300 seconds, so "5" becomes 10 and "1000" becomes 300. Text that
  // is not wholly an unsigned number, or is too large to hold, gives the default of 60; a leading
  // plus is accepted, a leading space is not.
  struct {
    std::optional<std::string> v;
    uint64_t secs;
  } chunks[] = {{std::nullopt, 60}, {"5", 10}, {"1000", 300}, {" 30", 60}, {"30", 30}, {"+45", 45},
                {"", 60},           {"-20", 60}, {"12s", 60},  {"99999999999999999999999", 60}, {"10", 10}};
  for (const auto& c : chunks) {
    ScopedEnv e("TARNQUILL_INC_CHUNK_SECS", c.v);
    EXPECT_EQ(chunk_samples(), c.secs * kSec) << c.v.value_or("<unset>");
  }
  struct {
    std::optional<std::string> v;
    // The switch knows a few exact spellings. Mixed case, padding and "on" leave it off, so a
    // typing slip keeps incremental work enabled.
    bool on;
  } offline[] = {{"true", true}, {"TRUE", true}, {"yes", true}, {"1", true},    {"True", false},
                 {" true", false}, {"on", false}, {"0", false}, {std::nullopt, false}};
  for (const auto& c : offline) {
    ScopedEnv e("TARNQUILL_FORCE_OFFLINE", c.v);
    EXPECT_EQ(force_offline(), c.on) << c.v.value_or("<unset>");
  }
}

TEST(IncrementalTracks, SamplesAfterTheHeader) {
  TempDir d;
  testing::write_track(d.path / "a.wav", std::vector<float>(1000, 0.1f));
  EXPECT_EQ(track_samples(d.path / "a.wav"), 1000u);
  // Four bytes are less than a WAV header. The length must come out as zero and not wrap below it,
  // and a missing file gives zero as well.
  std::ofstream(d.path / "short.wav") << "RIFF";
  EXPECT_EQ(track_samples(d.path / "short.wav"), 0u);
  EXPECT_EQ(track_samples(d.path / "missing.wav"), 0u);
}

// ---- the cut --------------------------------------------------------------------------------

TEST(IncrementalCut, QuietestWindowInTheLastTenSeconds) {
  auto loud = [](size_t n) { return testing::noise(n, 0.5f, 3); };
  struct Case {
    const char* name;
    std::vector<float> x;
    uint64_t count;
    uint64_t want;
  };
  std::vector<Case> cases;
  // At 4801 samples there is no room to search, so the whole count is consumed.
  cases.push_back({"too short to search", loud(4801), 4801, 4801});
  // Equal windows resolve to the earliest one. The cut lands 2400 samples, or 0.15 s, after its
  // start, here counted from zero.
  cases.push_back({"all silent: the first window", std::vector<float>(160000, 0.0f), 160000, 2400});
  {
    auto x = loud(320000);
    std::fill(x.begin() + 48000, x.begin() + 56000, 0.0f);    // silent, but before the last 10 s
    // With a count of 320000 the search begins at 160000, so the complete silence at 48000 is out
    // of reach and the merely quiet stretch wins: 240000 + 2400 = 242400.
    std::fill(x.begin() + 240000, x.begin() + 248000, 0.01f);  // quiet, inside them
    cases.push_back({"only the last ten seconds count", x, 320000, 240000 + 2400});
  }
  {
    auto x = loud(200000);
    std::fill(x.begin() + 100000, x.begin() + 108000, 0.0f);
    // The count, not the buffer length, marks the end of the chunk, so the cut must fall below
    // 120000.
    cases.push_back({"count shorter than the buffer", x, 120000, 100000 + 2400});
  }
  for (const auto& c : cases) EXPECT_EQ(quiet_cut(c.x, c.count), c.want) << c.name;
}

TEST(IncrementalCut, TrailingSegmentsNearTheCutAreDroppedAndRedone) {
  // 10 s chunk at track position 10 s, silent 7.0..7.5 s: cut at 7.15 s, limit 6.35 s.
  auto x = testing::noise(160000, 0.5f, 5);
  std::fill(x.begin() + 112000, x.begin() + 120000, 0.0f);
  // The silence starts at sample 112000, and 2400 more gives 114400, which is 7.15 s.
  const uint64_t cut = 114400;
  using Ms = std::vector<std::pair<int64_t, int64_t>>;
  // A trailing segment that ends past the limit is dropped, and the cursor returns to its start so
  // that the next chunk decodes it whole: 6500 ms is beyond 6350, so 3000 * 16 = 48000 samples are
  // consumed. Dropping the segment at 5200 also drops one ending at 5300, which overlaps it, but
  // not one ending at 5000. A segment starting early in the chunk is kept, since returning to its
  // start would leave the cursor with little or no progress.
  struct {
    const char* name;
    Ms segs;  // relative ms
    size_t kept;
    uint64_t consumed;
  } cases[] = {
      {"ends before the limit", {{0, 2000}, {2500, 6000}}, 2, cut},
      {"last runs into the cut", {{0, 2000}, {3000, 6500}}, 1, 3000 * 16},
      {"only the last of three", {{0, 2000}, {2600, 5000}, {5200, 7100}}, 2, 5200 * 16},
      {"the drop moves the limit back", {{500, 2000}, {2600, 5300}, {5200, 7100}}, 1, 2600 * 16},
      {"starts in the chunk's first quarter", {{1000, 7000}}, 1, cut},
      {"starts at the chunk's start", {{0, 7100}}, 1, cut},
      {"nothing decoded", {}, 0, cut},
  };
  for (const auto& c : cases) {
    SharedTranscriber tr;
    std::vector<EngineSegment> eng;
    // The table is in milliseconds and the engine reports units of 10 ms, hence the division.
    for (auto [a, b] : c.segs) eng.push_back({a / 10, b / 10, "words " + std::to_string(a)});
    tr.script.passes.push_back(eng);
    auto r = transcribe_with_cut(tr.ref, x, 160000, 160000, "You");
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->consumed, c.consumed) << c.name;
    ASSERT_EQ(r->segments.size(), c.kept) << c.name;
    for (size_t i = 0; i < c.kept; ++i) {
      // The chunk begins 10 s into the track, so its relative times move by 10000 ms to become
      // track times.
      EXPECT_EQ(r->segments[i].start_ms, 10000 + c.segs[i].first) << c.name;
      EXPECT_EQ(r->segments[i].label, "You") << c.name;
    }
    ASSERT_EQ(tr.script.full_calls.size(), 1u);
    // The engine hears the audio up to the cut in every case; dropping a segment lowers what
    // counts as consumed, not what was decoded.
    EXPECT_EQ(tr.script.full_calls[0].samples, cut) << c.name;
  }
}

TEST(IncrementalCut, ChunkReadRacingTheWriterFails) {
  TempDir d;
  testing::write_track(d.path / "rec.wav", testing::noise(5 * kSec, 0.3f));
  SharedTranscriber tr;
  // The file holds 5 s, or 80000 samples, while the chunk asks for 160000. A short read must fail
  // before the engine runs, because decoding less than was asked for would let the cursor pass
  // audio nobody heard.
  auto r = transcribe_chunk(tr.ref, d.path / "rec.wav", 0, 10 * kSec, "You");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "chunk read raced the writer (80000 < 160000)");
  EXPECT_TRUE(tr.script.full_calls.empty());
}

// ---- the worker -----------------------------------------------------------------------------

struct Echo {
  const char* name;
  bool echo;  // the mic carries the far side's echo (else an unrelated voice)
};

TEST(IncrementalWorker, GrowingTracksChunkedWithTheCancellerRunning) {
  ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", "10");
  for (const Echo c : {Echo{"echo: cleaned chunks", true}, Echo{"no echo: raw chunks", false}}) {
    TempDir d;
    const size_t n = 40 * kSec;
    auto sys = testing::bursty_noise(n, 0.5f, 3);
    auto mic = testing::bursty_noise(n, 0.03f, 9);
    if (c.echo) {
      // The far side returns at half strength 1600 samples later, which is 100 ms and the delay
      // expected below.
      for (size_t i = 1600; i < n; ++i) mic[i] += 0.5f * sys[i - 1600];
    } else {
      mic = testing::bursty_noise(n, 0.06f, 11);
    }
    SharedTranscriber tr;
    script_engine(tr.script);
    const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
    auto state = valid_state(mp, sp);
    auto stop = std::make_shared<StopFlag>();
    ::testing::internal::CaptureStderr();
    testing::TrackWriter writer({{mp, mic}, {sp, sys}}, 8000, std::chrono::microseconds(1500));
    std::thread worker([&] { worker_loop(tr.ref, no_diarizer(), state, stop, fast_io()); });
    writer.join();
    // Everything the finished tracks allow: the canceller stops 5 s short of the reference.
    EXPECT_TRUE(eventually([&] {
      // A chunk closes once 10 s are pending, so a cursor comes to rest less than 10 s before the
      // end of the usable audio. The far side offers 40 s, hence 30. The canceller's output ends
      // near 35 s, hence 25.
      return locked_view(state, [](IncState& s) { return s.mic_consumed >= 25 * kSec && s.sys_consumed >= 30 * kSec; });
    })) << c.name;
    // The worker is stopped and joined before the captured log is read, so its closing summary
    // line is included.
    stop->request_stop();
    worker.join();
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::lock_guard lk(state->mu);
    IncState& s = state->value;
    ASSERT_TRUE(s.valid) << c.name << ": " << s.reason.value_or("");
    ASSERT_TRUE(s.aec.is_running()) << c.name;
    if (c.echo) {
      EXPECT_NEAR(static_cast<double>(s.aec_delay_ms), 100.0, 15.0);
    }
    // There is one flag per microphone chunk, telling whether the canceller's output was used for
    // it. The finalisation check depends on these flags agreeing with its own decision.
    EXPECT_EQ(s.chunk_cleaned.size(), s.mic_chunks) << c.name;
    for (bool m : s.chunk_cleaned) EXPECT_EQ(m, c.echo) << c.name;
    // The cleaned buffer grows in step with the canceller, so its length is also the position
    // where cleaning resumes.
    EXPECT_EQ(s.cleaned_mic.size(), s.aec.canceller->position());
    if (c.echo) {
      EXPECT_LE(s.aec.canceller->position(), 35 * kSec + 1600);
    }
    EXPECT_NE(log.find(c.echo ? "(cleaned, aec delay=" : "(raw, aec delay="), std::string::npos) << c.name;
    EXPECT_NE(log.find("[incremental] aec bootstrap: delay="), std::string::npos);
    EXPECT_NE(log.find("[incremental] worker stopped: mic "), std::string::npos);
    for (const auto& seg : s.mic_segments) {
      EXPECT_EQ(seg.label, "You");
      // Dividing by 16 turns samples into milliseconds. The allowance is there because a segment
      // that starts early in a chunk is kept even when it runs up to the cut.
      EXPECT_LE(seg.end_ms, static_cast<int64_t>(s.mic_consumed / 16) + 1500);
    }
    for (const auto& seg : s.sys_segments) EXPECT_EQ(seg.label, "");
    for (const auto& call : tr.script.full_calls) EXPECT_LE(call.samples, 10 * kSec);
    if (c.echo) {
      // The transcribed microphone chunks were the echo-suppressed samples.
      const std::span<const float> cleaned(s.cleaned_mic);
      // Compares the same ten seconds before and after cancelling, starting at 15 s so that the
      // canceller's first seconds do not count.
      EXPECT_LT(testing::rms(cleaned.subspan(15 * kSec, 10 * kSec)),
                0.5f * testing::rms(std::span<const float>(mic).subspan(15 * kSec, 10 * kSec)));
    }

    // The padded, upper-case language must match the stored "en", so case and outer blanks do not
    // count as a change.
    auto fin = prepare_finalize(s, mp, sp, fs::path("/models/tiny.bin"), " EN ");
    ASSERT_TRUE(fin.ok()) << c.name << ": " << fin.error().message();
    // Holds for both cases, so it does not tell whether the chunks themselves were transcribed
    // cleaned or raw; the per-chunk flags do.
    EXPECT_TRUE(fin->echo_suppression_applied);
    EXPECT_EQ(fin->echo_delay_ms, s.aec_delay_ms);
    ASSERT_TRUE(fin->mic && fin->sys);
    // The canceller stopped short of the end while recording, so a full-length result shows that
    // the check completed the remaining tail.
    EXPECT_EQ(fin->mic->samples.size(), n);
    EXPECT_EQ(fin->sys->samples.size(), n);
    EXPECT_EQ(fin->mic->consumed, s.mic_consumed);
    EXPECT_EQ(fin->sys->segments.size(), s.sys_segments.size());
    // The check moves the session's contents out, so a state can be finalised once and must not be
    // read for results afterwards.
    EXPECT_FALSE(s.mic_path || s.sys_path || s.aec.is_running()) << "taken out by the check";
  }
}

TEST(IncrementalWorker, MicrophoneOnlyRunsRawChunksAsTheTrackGrows) {
  ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", "10");
  TempDir d;
  auto mic = testing::bursty_noise(35 * kSec, 0.3f, 4);
  SharedTranscriber tr;
  script_engine(tr.script);
  auto state = valid_state(d.path / "rec.wav", std::nullopt);
  auto stop = std::make_shared<StopFlag>();
  ::testing::internal::CaptureStderr();
  testing::TrackWriter writer({{d.path / "rec.wav", mic}}, 8000, std::chrono::microseconds(1000));
  std::thread worker([&] { worker_loop(tr.ref, no_diarizer(), state, stop, fast_io()); });
  writer.join();
  // With 35 s of audio and 10 s chunks, the worker can stop only when less than 10 s is pending,
  // which puts the cursor past 25 s.
  EXPECT_TRUE(eventually([&] { return locked_view(state, [](IncState& s) { return s.mic_consumed >= 25 * kSec; }); }));
  stop->request_stop();
  worker.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::lock_guard lk(state->mu);
  const IncState& s = state->value;
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.aec.kind, AecPhase::Kind::off);
  EXPECT_TRUE(s.chunk_cleaned.empty());
  // Passing 25 s in chunks of at most 10 s takes at least three of them.
  EXPECT_GE(s.mic_chunks, 3u);
  EXPECT_NE(log.find("[incremental] mic chunk 1 closed @ "), std::string::npos);
  EXPECT_EQ(log.find("cleaned,"), std::string::npos);
  size_t raw = 0;
  // Counts the matching log lines, moving one character past each hit so the search advances.
  // There must be one raw line for each closed chunk.
  for (size_t at = log.find("s (raw)\n"); at != std::string::npos; at = log.find("s (raw)\n", at + 1)) ++raw;
  EXPECT_EQ(raw, s.mic_chunks);
  EXPECT_NE(log.find(fmt::format("worker stopped: mic {} chunk(s)", s.mic_chunks)), std::string::npos);
  EXPECT_NE(log.find("sys 0 chunk(s) @ 0.0s, diar cache 0 window(s) / 0 embedding(s), valid=true"), std::string::npos);
}

TEST(IncrementalWorker, FillsTheDiarizerFeatureCacheAndOnlyLogsItsFailures) {
  // A far side of two voices; 60 s chunks, so only the pre-computation has work.
  struct {
    const char* name;
    const char* seg_model;
    bool fills;
  } cases[] = {{"models ready", "seg.onnx", true}, {"model missing", "seg-missing.onnx", false}};
  for (const auto& c : cases) {
    TempDir d;
    const fs::path sp = d.path / "sys.wav";
    // Each triple gives a voice, its start and its end in seconds, so voice 0 speaks, voice 1
    // answers and voice 0 returns, over a track of 35 s.
    testing::write_track(sp, testing::synth({{0, 1, 9}, {1, 10, 20}, {0, 21, 33}}, 35));
    SharedTranscriber tr;
    testing::FakeModels models;
    auto cell = std::make_shared<Locked<diarizer::Diarizer>>(models.loader());
    cell->value.set_paths(d.path / c.seg_model, d.path / "emb.onnx");
    auto state = valid_state(std::nullopt, sp);
    auto stop = std::make_shared<StopFlag>();
    ::testing::internal::CaptureStderr();
    std::thread worker([&] { worker_loop(tr.ref, DiarizerRef::over(cell), state, stop, fast_io()); });
    // When the model is missing, the poll is expected to time out, so it gets 0.3 s instead of 10
    // to keep the test quick.
    EXPECT_EQ(eventually([&] { return state->value.feature_cache->segmentation_count() > 0; }, c.fills ? 10 : 0.3),
              c.fills)
        << c.name;
    stop->request_stop();
    worker.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Feature pre-computation only saves time later, so a failure is logged and must not
    // invalidate the transcription state.
    EXPECT_TRUE(state->value.valid) << c.name;
    EXPECT_EQ(log.find("[incremental] diar precompute failed (End will compute): ") != std::string::npos, !c.fills)
        << log;
    const auto& cache = *state->value.feature_cache;
    if (c.fills) {
      EXPECT_GT(cache.embedding_count(), 0u);
      EXPECT_NE(log.find(fmt::format("diar cache {} window(s) / {} embedding(s), valid=true", cache.segmentation_count(),
                                     cache.embedding_count())),
                std::string::npos)
          << log;
      // As many model runs as cached windows means that later passes of the loop reuse earlier
      // results.
      EXPECT_EQ(models.seg->runs.load(), static_cast<int>(cache.segmentation_count())) << "each window once";
    }
  }
}

// A reader that fails the n-th read of one path.
struct FaultyReads {
  fs::path path;
  int fail_at = 0;
  // The count is shared through a pointer because copying a std::function copies its captures.
  // Separate counters would make the failing read depend on which copy was called.
  std::shared_ptr<std::map<std::string, int>> counts = std::make_shared<std::map<std::string, int>>();
  WorkerIo io() const {
    WorkerIo w = fast_io();
    // The captures are copies, so the returned object does not depend on this struct staying
    // alive.
    w.read_live = [p = path, at = fail_at, counts = counts](const fs::path& f, uint64_t from) -> Result<transcriber::LivePcm> {
      // The count moves only for the chosen path, thanks to the order of the two conditions. It
      // starts at 1, so a fail_at of 0 never triggers, and reads after the failing one succeed
      // again.
      if (f == p && ++(*counts)[f.string()] == at) return Error("Is a directory").context("read wav data");
      return transcriber::read_live_pcm(f, from);
    };
    return w;
  }
};

TEST(IncrementalWorker, EachFailureInvalidatesWithItsReasonOnce) {
  ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", "10");
  struct Case {
    const char* want_prefix;
    bool with_mic, with_sys;
    double sys_secs;
    FailOn fail;
    // The failing read number is tied to an 8 s system track. That is shorter than a 10 s chunk,
    // so no system chunk is read: the first read of the path belongs to the canceller's bootstrap
    // and the second to its advance. Rows with 0 rely on the engine's scripted error instead.
    int fail_sys_read;
  } cases[] = {
      {"sys chunk failed: ", true, true, 25, FailOn::loud, 0},
      {"mic chunk failed: ", true, false, 0, FailOn::all, 0},
      {"mic aec chunk failed: ", true, true, 25, FailOn::quiet, 0},
      {"aec bootstrap failed: read wav data", true, true, 8, FailOn::none, 1},
      {"aec advance failed: read wav data", true, true, 8, FailOn::none, 2},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
    auto mic = testing::bursty_noise(25 * kSec, 0.03f, 2);
    if (c.with_sys) {
      // Never quieter than the noise floor, so every window of it counts as loud.
      const size_t ns = static_cast<size_t>(c.sys_secs * kSec);
      auto sys = testing::bursty_noise(ns, 0.3f, 3), floor = testing::noise(ns, 0.3f, 4);
      for (size_t i = 0; i < ns; ++i) sys[i] += floor[i];
      // The second bound is needed because the system track may be much shorter than the 25 s
      // microphone track.
      for (size_t i = 1600; i < mic.size() && i - 1600 < sys.size(); ++i) mic[i] += 0.2f * sys[i - 1600];
      testing::write_track(sp, sys);
    }
    testing::write_track(mp, mic);
    SharedTranscriber tr;
    script_engine(tr.script, c.fail);
    auto state = valid_state(mp, c.with_sys ? std::optional<fs::path>(sp) : std::nullopt);
    FaultyReads faults{sp, c.fail_sys_read};
    ::testing::internal::CaptureStderr();
    // Nothing asks the worker to stop here: it has to leave by itself once the state is invalid.
    run_until_it_leaves(tr, state, faults.io());
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::lock_guard lk(state->mu);
    EXPECT_FALSE(state->value.valid) << c.want_prefix;
    const std::string reason = state->value.reason.value_or("");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reason.rfind(c.want_prefix, 0), 0u) << reason;
    if (c.fail != FailOn::none) {
      EXPECT_NE(reason.find("boom"), std::string::npos) << reason;
    }
    size_t lines = 0;
    // Counts the invalidation lines. Exactly one means the worker did not go on after the failure
    // and report it again.
    for (size_t at = log.find("state invalidated: "); at != std::string::npos; at = log.find("state invalidated: ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("[incremental] state invalidated: " + reason + "\n"), std::string::npos);
    EXPECT_NE(log.find("valid=false"), std::string::npos);
  }
}

TEST(IncrementalState, LaterReasonsReplaceTheFirstSilently) {
  IncState s = IncState::invalid("no recording yet");
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.reason, "no recording yet");
  EXPECT_EQ(s.aec.kind, AecPhase::Kind::off);
  // Even an invalid state owns a feature cache, so code that dereferences the pointer need not
  // look at validity first.
  ASSERT_TRUE(s.feature_cache);
  // Made valid by hand so that the first call below is a real change from valid to invalid.
  s.valid = true;
  s.reason.reset();
  ::testing::internal::CaptureStderr();
  s.invalidate("first");
  s.invalidate("second");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Compared in full, which shows that the second call wrote nothing although it replaced the
  // reason.
  EXPECT_EQ(log, "[incremental] state invalidated: first\n");
  EXPECT_EQ(s.reason, "second");
}

// ---- start and hand-over --------------------------------------------------------------------

TEST(IncrementalStart, ReasonsForOfflineAndAValidStart) {
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  // The rows also show precedence: the offline switch wins even with a model and both tracks
  // present. "True" is not one of the accepted spellings, so that row starts a worker.
  struct {
    const char* name;
    std::optional<std::string> offline;
    bool model, mic, sys;
    std::optional<std::string> reason;  // absent: a valid start
    const char* log;
  } cases[] = {
      {"forced offline", "true", true, true, true, "TARNQUILL_FORCE_OFFLINE set",
       "[incremental] disabled by TARNQUILL_FORCE_OFFLINE; End will run offline\n"},
      {"no paths", std::nullopt, true, false, false, "no capture paths", ""},
      {"no model", std::nullopt, false, true, true, "no whisper model prepared at record start",
       "[incremental] start skipped: no model prepared (End will transcribe offline)\n"},
      {"mic only", "True", true, true, false, std::nullopt, "[incremental] worker started (chunk=60s)\n"},
      {"both tracks", std::nullopt, true, true, true, std::nullopt, "[incremental] worker started (chunk=60s)\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv off("TARNQUILL_FORCE_OFFLINE", c.offline);
    // Unset so that the logged chunk length is the default of 60 s whatever the shell holds.
    ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", std::nullopt);
    SharedTranscriber tr(c.model);
    tr.cell->value.set_language("De");
    IncrementalSession session;
    ::testing::internal::CaptureStderr();
    // The track files are never created. A missing track counts as zero samples, so the worker has
    // nothing to transcribe and the state stays valid while it is inspected.
    start(session, tr.ref, no_diarizer(), c.mic ? std::optional<fs::path>(mp) : std::nullopt,
          c.sys ? std::optional<fs::path>(sp) : std::nullopt, fast_io());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(session.worker.running(), !c.reason) << c.name;
    {
      // The inner block releases the lock before stop is called below. Stopping waits for the
      // worker, which takes the same mutex, so holding it there could deadlock.
      std::lock_guard lk(session.state->mu);
      const IncState& s = session.state->value;
      EXPECT_EQ(s.valid, !c.reason) << c.name;
      if (c.reason) {
        EXPECT_EQ(s.reason, c.reason) << c.name;
      } else {
        EXPECT_EQ(s.mic_path, mp.string());
        EXPECT_EQ(s.sys_path.has_value(), c.sys);
        EXPECT_EQ(s.model_path, fs::path("/models/tiny.bin"));
        // The transcriber was set to "De", so the language is stored in lower case.
        EXPECT_EQ(s.language, "de");
        EXPECT_EQ(s.aec.kind, c.sys ? AecPhase::Kind::waiting_for_bootstrap : AecPhase::Kind::off) << c.name;
      }
    }
    if (!c.reason) {
      ::testing::internal::CaptureStderr();
      start(session, tr.ref, no_diarizer(), mp, sp, fast_io());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[incremental] start skipped: a worker is already running\n");
      // Keeps the pointer to compare identity: taking the state hands over the same object and
      // leaves the session a fresh one, already invalid, so a second finalisation finds its reason
      // there.
      auto before = session.state;
      stop(session);
      EXPECT_FALSE(session.worker.running());
      auto taken = take_state(session);
      EXPECT_EQ(taken, before);
      std::lock_guard lk(session.state->mu);
      EXPECT_EQ(session.state->value.reason, "already finalized");
    }
  }
}

// ---- the finalisation check -----------------------------------------------------------------

TEST(IncrementalFinalize, EveryMismatchOrDoubtFallsBackWithItsReason) {
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  testing::write_track(mp, testing::bursty_noise(12 * kSec, 0.05f, 1));
  testing::write_track(sp, testing::bursty_noise(12 * kSec, 0.5f, 2));
  // What the caller knows at the end of the recording, as opposed to what the state noted at its
  // start. Each case below alters one of the two.
  struct Inputs {
    std::optional<fs::path> mic, sys, model;
    std::optional<std::string> language;
  };
  const Inputs good{mp, sp, fs::path("/models/tiny.bin"), "en"};
  struct Case {
    const char* want;
    std::function<void(IncState&, Inputs&)> change;
  };
  // A state marked invalid without a reason still gets a general one. A path missing on either
  // side counts as a mismatch, and so does a missing model. The cursor cases place it one sample
  // past the 12 s the files hold.
  const Case cases[] = {
      {"worker died", [](IncState& s, Inputs&) { s.invalidate("worker died"); }},
      {"state invalid", [](IncState& s, Inputs&) { s.valid = false; }},
      {"recording paths do not match the incremental session", [&](IncState&, Inputs& in) { in.mic = d.path / "other.wav"; }},
      {"recording paths do not match the incremental session", [](IncState&, Inputs& in) { in.sys.reset(); }},
      {"recording paths do not match the incremental session", [](IncState& s, Inputs&) { s.mic_path.reset(); }},
      {"whisper model changed since record start", [](IncState&, Inputs& in) { in.model = "/models/base.bin"; }},
      {"whisper model changed since record start", [](IncState&, Inputs& in) { in.model.reset(); }},
      {"transcription language changed since record start", [](IncState&, Inputs& in) { in.language = "de"; }},
      {"transcription language changed since record start", [](IncState&, Inputs& in) { in.language = "auto"; }},
      {"sys consumed cursor beyond file length", [](IncState& s, Inputs&) { s.sys_consumed = 12 * kSec + 1; }},
      {"mic consumed cursor beyond file length", [](IncState& s, Inputs&) { s.mic_consumed = 12 * kSec + 1; }},
      {"aec adopt decision flipped mid-meeting (final=false)",
       [](IncState& s, Inputs&) {
         // A canceller facing an unrelated far side removes nothing, yet a chunk used its output.
         s.aec = AecPhase::running(aec::EchoCanceller(0, 1.0f));
         // Marks one chunk as transcribed from cleaned audio while the final decision is not to
         // adopt the cleaning. The segments already made and the remaining audio would then come
         // from different signals, so the check refuses.
         s.chunk_cleaned = {true};
       }},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change and the check both modify the state.
    auto state = valid_state(mp, sp);
    Inputs in = good;
    c.change(state->value, in);
    auto r = prepare_finalize(state->value, in.mic, in.sys, in.model, in.language);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A missing track's read error is the reason as well.
  auto state = valid_state(d.path / "gone.wav", sp);
  // The doubled slash and the upper-case language must pass as equal, otherwise one of the
  // mismatch reasons would hide the read error tested here.
  auto r = prepare_finalize(state->value, d.path / "gone.wav", sp, fs::path("/models//tiny.bin"), "EN");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("gone.wav"), std::string::npos) << r.error().message();
}

// The check reuses what the worker read; whatever happened to the files after that, it must
// decide and hand over exactly what reading both files whole gives.
TEST(IncrementalFinalize, FedFromTheWorkersReadsItMatchesAWholeRead) {
  ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", "10");
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  const size_t n = 25 * kSec;
  // Five more seconds are generated than are written at first, so one case can extend the files
  // with a true continuation.
  auto sys = testing::bursty_noise(n + 5 * kSec, 0.4f, 3);
  auto mic = testing::bursty_noise(n + 5 * kSec, 0.03f, 2);
  for (size_t i = 1600; i < mic.size(); ++i) mic[i] += 0.3f * sys[i - 1600];
  const auto first = [](const std::vector<float>& x, size_t k) { return std::vector<float>(x.begin(), x.begin() + k); };
  testing::write_track(mp, first(mic, n));
  testing::write_track(sp, first(sys, n));
  SharedTranscriber tr;
  script_engine(tr.script);
  auto state = valid_state(mp, sp);
  auto stop = std::make_shared<StopFlag>();
  ::testing::internal::CaptureStderr();
  std::thread worker([&] { worker_loop(tr.ref, no_diarizer(), state, stop, fast_io()); });
  EXPECT_TRUE(eventually([&] {
    // Enough for the worker to hold samples from both tracks and to have moved its cursors, so the
    // reuse below has something to work on.
    return locked_view(state, [](IncState& s) { return s.mic_chunks >= 1 && s.sys_chunks >= 2; });
  }));
  stop->request_stop();
  worker.join();
  IncState after_worker;
  {
    std::lock_guard lk(state->mu);
    after_worker = state->value;
  }
  ASSERT_TRUE(after_worker.valid) << after_worker.reason.value_or("");
  // The worker keeps what it has read of each track. The whole system track must be there, and the
  // microphone's prefix must reach at least to its cursor.
  ASSERT_EQ(after_worker.sys_prefix.samples.size(), n);
  ASSERT_GE(after_worker.mic_prefix.samples.size(), after_worker.mic_consumed);

  auto other = mic;
  // Flipping the sign of the last 2 s keeps the length and the beginning identical, so neither of
  // those would reveal the change.
  for (size_t i = n - 2 * kSec; i < n; ++i) other[i] = -other[i];
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> refuses;
  } cases[] = {
      {"untouched", [] {}, std::nullopt},
      {"grown after the worker stopped", [&] { testing::write_track(mp, mic); testing::write_track(sp, sys); }, std::nullopt},
      {"cut short", [&] { testing::write_track(mp, first(mic, 5 * kSec)); }, "mic consumed cursor beyond file length"},
      {"rewritten in place", [&] { testing::write_track(mp, first(other, n)); }, std::nullopt},
      {"replaced by another file", [&] { fs::remove(sp); testing::write_track(sp, first(other, n)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Restores both files first, so each case starts from the worker's view and not from the
    // previous case's change. Even "untouched" is therefore a rewrite with the same contents.
    testing::write_track(mp, first(mic, n));
    testing::write_track(sp, first(sys, n));
    c.change();
    // Two copies are needed because the check takes the contents out of the state it is given.
    IncState fed = after_worker, whole = after_worker;
    // Without the stored prefixes the check has to read both files whole, which gives the
    // reference result. Everything else in the two states is the same.
    whole.mic_prefix = whole.sys_prefix = {};
    auto a = prepare_finalize(fed, mp, sp, fs::path("/models/tiny.bin"), "en");
    auto b = prepare_finalize(whole, mp, sp, fs::path("/models/tiny.bin"), "en");
    // Both ways must agree on refusing too, not just on the samples.
    ASSERT_EQ(a.ok(), b.ok()) << c.name;
    if (c.refuses) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().message(), *c.refuses) << c.name;
      EXPECT_EQ(b.error().message(), *c.refuses) << c.name;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message();
    ASSERT_TRUE(a->mic && a->sys && b->mic && b->sys) << c.name;
    EXPECT_EQ(a->mic->samples, b->mic->samples) << c.name;
    EXPECT_EQ(a->sys->samples, b->sys->samples) << c.name;
    EXPECT_EQ(a->echo_suppression_applied, b->echo_suppression_applied) << c.name;
    EXPECT_EQ(a->echo_delay_ms, b->echo_delay_ms) << c.name;
    EXPECT_EQ(a->mic->consumed, b->mic->consumed) << c.name;
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(IncrementalFinalize, EchoSuppressionByCancellerPhase) {
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  const size_t n = 12 * kSec;
  auto sys = testing::bursty_noise(n, 0.5f, 2);
  auto mic = testing::bursty_noise(n, 0.02f, 1);
  // A shift of 800 samples is 50 ms, which matches the delay given to the state in the running
  // case.
  for (size_t i = 800; i < n; ++i) mic[i] += 0.5f * sys[i - 800];
  testing::write_track(mp, mic);
  testing::write_track(sp, sys);
  // Read back from the file instead of using mic, so the exact comparison below sees samples that
  // went through the same file conversion.
  auto raw = *transcriber::read_wav_as_f32(mp);
  struct {
    const char* name;
    AecPhase::Kind phase;
    bool sys;
    bool applied;
  } cases[] = {
      {"off: raw microphone", AecPhase::Kind::off, false, false},
      {"waiting: whole-track pass", AecPhase::Kind::waiting_for_bootstrap, true, true},
      {"running: streamed output plus the tail", AecPhase::Kind::running, true, true},
  };
  for (const auto& c : cases) {
    auto state = valid_state(mp, c.sys ? std::optional<fs::path>(sp) : std::nullopt);
    IncState& s = state->value;
    s.mic_segments = {{0, 900, "hello", "You"}};
    s.mic_consumed = 16000;
    if (c.phase == AecPhase::Kind::running) {
      // The canceller streamed the first 6 s; its output is what the chunk used.
      aec::EchoCanceller canceller(800, aec::estimate_ref_gain(raw, sys, 800));
      // Feeds 6 s of microphone with the whole far side and collects the output in the state, as a
      // worker would have done by then.
      canceller.process_block(std::span<const float>(raw).first(6 * kSec), sys, s.cleaned_mic);
      // The canceller is moved in with its history, so cleaning can continue at 6 s instead of
      // starting over.
      s.aec = AecPhase::running(std::move(canceller));
      s.aec_delay_ms = 50;
      s.chunk_cleaned = {true};
    } else {
      s.aec = c.phase == AecPhase::Kind::off ? AecPhase::off() : AecPhase::waiting();
    }
    // Copied before the check runs, because the check empties the state.
    const std::vector<float> streamed = s.cleaned_mic;
    ::testing::internal::CaptureStderr();
    auto r = prepare_finalize(s, mp, c.sys ? std::optional<fs::path>(sp) : std::nullopt, fs::path("/models/tiny.bin"), "en");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->echo_suppression_applied, c.applied) << c.name;
    ASSERT_TRUE(r->mic);
    EXPECT_EQ(r->mic->samples.size(), n);
    EXPECT_EQ(r->mic->consumed, 16000u);
    EXPECT_EQ(r->mic->segments.size(), 1u);
    EXPECT_EQ(r->sys.has_value(), c.sys);
    if (c.phase == AecPhase::Kind::off) {
      EXPECT_EQ(r->mic->samples, raw);
      EXPECT_EQ(r->echo_delay_ms, 0);
    } else {
      // Measured from 8 s on, beyond the 6 s already streamed, so in the running case it shows
      // that the tail was cleaned as well.
      EXPECT_LT(testing::rms(std::span<const float>(r->mic->samples).subspan(8 * kSec)),
                0.5f * testing::rms(std::span<const float>(raw).subspan(8 * kSec)))
          << c.name;
    }
    if (c.phase == AecPhase::Kind::running) {
      EXPECT_EQ(r->echo_delay_ms, 50);
      // The streamed samples must open the result unchanged, since the existing segments were
      // transcribed from them.
      EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), r->mic->samples.begin()));
      EXPECT_NE(log.find("[incremental] aec settled: delay=50ms erle="), std::string::npos) << log;
      EXPECT_NE(log.find("adopt=true (1 chunk(s) streamed cleaned=1)"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace tq::incremental
