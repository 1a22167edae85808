// Live partial transcripts: text comparison, the freshness rules, start and stop, and the
// worker's passes over tracks that grow under it, with a scripted engine.
#include "support/temp_dir.hpp"
#include "audio/streaming.hpp"

#include <gtest/gtest.h>

#include <map>

#include "audio/incremental.hpp"
#include "support/growing_tracks.hpp"
#include "support/synth_audio.hpp"

namespace tq::streaming {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FastClock;
using testing::SharedTranscriber;
using transcriber::EngineSegment;
using transcriber::Segment;

// Samples in one second of a 16 kHz track.
constexpr size_t kSec = 16000;

// A directory named after the process and the current test, so tests running in parallel do not
// share files. Leftovers under the same name are removed first, because an old track would change
// what the worker reads.
struct TempDir {
  fs::path path;
  TempDir() {
    // The leading :: is needed: inside tq, plain testing means tq::testing, not GoogleTest.
    path = fs::path(::testing::TempDir()) / ("tq-stream-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(StreamingText, NormalisationKeepsInnerPunctuation) {
  // Case is folded beyond ASCII, runs of white space including the no-break space become one
  // blank, and end punctuation goes, while a leading dot stays. The literals are split before BER
  // and ber because B and E would otherwise be read as further digits of the hex escape.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Hello,   World.  ", "hello, world"},
      {"Hello world", "hello world"},
      {"WHAT?!...;:", "what"},
      {"\xC3\x84rger \xC3\x9C" "BER", "\xC3\xA4rger \xC3\xBC" "ber"},
      {"a\xC2\xA0\tb", "a b"},
      {"...", ""},
      {"", ""},
      {".Start stays", ".start stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.want) << c.in;
  // The inner comma survives, so these two stay different; the comma missing case below depends on
  // it.
  EXPECT_NE(normalize_text("Hello, world."), normalize_text("Hello world"));
}

TEST(StreamingFreshness, AlreadyEmittedSegmentsAreNotSentAgain) {
  const Segment emitted{1000, 2000, "Hello, world.", "You"};
  // A match needs the same label, starts at most 1000 ms apart, and normalised text where one
  // contains the other. Against a start of 1000, a candidate at 2000 still matches and one at 2001
  // does not.
  struct {
    const char* name;
    Segment candidate;
    bool match;
  } matches[] = {
      {"same words, other case and end mark", {1500, 2500, "hello, WORLD", "You"}, true},
      {"contained", {0, 900, "world", "You"}, true},
      {"start 1000 ms apart", {2000, 2900, "Hello, world.", "You"}, true},
      {"start 1001 ms apart", {2001, 2900, "Hello, world.", "You"}, false},
      {"other label", {1000, 2000, "Hello, world.", "Others"}, false},
      {"comma missing", {1000, 2000, "Hello world", "You"}, false},
      {"empty candidate", {1000, 2000, " ", "You"}, false},
  };
  for (const auto& c : matches) EXPECT_EQ(matches_emitted(emitted, c.candidate), c.match) << c.name;
  // Two texts that normalise to nothing match each other, but an empty one does not match real
  // words, although it is formally contained in them.
  EXPECT_TRUE(matches_emitted({0, 1, "", "You"}, {0, 1, ".", "You"}));
  EXPECT_FALSE(matches_emitted({0, 1, "", "You"}, {0, 1, "words", "You"}));

  // What was already sent. The grown sentence at 800 ms contains the old text and is held back,
  // while the same words 6000 ms later count as said again.
  const std::vector<Segment> history = {{0, 1500, "the plan for today", "You"}};
  struct {
    const char* name;
    std::vector<Segment> found;
    std::vector<std::string> fresh;
  } passes[] = {
      {"found again", {{0, 1500, "the plan for today", "You"}}, {}},
      {"moved 800 ms, words added", {{800, 2600, "the plan for today is set", "You"}}, {}},
      {"said again 6 s later", {{6000, 7500, "the plan for today", "You"}}, {"the plan for today"}},
      {"something new beside it", {{0, 1500, "the plan for today", "You"}, {2000, 3000, "next item", "You"}}, {"next item"}},
  };
  for (const auto& p : passes) {
    std::vector<std::string> got;
    for (const auto& s : fresh_segments(history, p.found)) got.push_back(s.text);
    EXPECT_EQ(got, p.fresh) << p.name;
  }
}

TEST(StreamingStart, SkipsAndTheTrackList) {
  TempDir d;
  auto events = std::make_shared<RecordingEventSink>();
  {
    SharedTranscriber tr;
    StreamingSession slot;
    ::testing::internal::CaptureStderr();
    // With neither track there is nothing to follow, so start logs and leaves the slot empty.
    start(events, slot, tr.ref, std::nullopt, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[streaming] start skipped: no mic or system path\n");
    EXPECT_FALSE(slot.running());
  }
  {
    // A transcriber without a model. The skip applies to live text alone, as the message says.
    SharedTranscriber tr(false);
    StreamingSession slot;
    ::testing::internal::CaptureStderr();
    start(events, slot, tr.ref, d.path / "rec.wav", std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[streaming] start skipped: no whisper model prepared at record start (the at-Stop finalizer will still "
              "transcribe)\n");
    EXPECT_FALSE(slot.running());
    // A busy transcriber is not waited for: the worker starts without the check.
    {
      // Holding the lock stops start from looking for a model, so the same model-less transcriber
      // now gets a worker. The lock is released before stop, which could otherwise wait for a
      // worker that is itself waiting for the transcriber.
      std::lock_guard busy(tr.cell->mu);
      start(events, slot, tr.ref, d.path / "rec.wav", std::nullopt, {std::make_shared<FastClock>()});
    }
    EXPECT_TRUE(slot.running());
    stop(slot);
    EXPECT_FALSE(slot.running());
  }
  // The system track comes first in the list even though start takes the microphone path first;
  // the echo check needs that order.
  struct {
    bool mic, sys;
    const char* line;
  } lists[] = {
      {true, false, "[streaming] worker started: 1 track(s) [\"You\"], window=6000ms overlap=1000ms\n"},
      {true, true, "[streaming] worker started: 2 track(s) [\"Others\", \"You\"], window=6000ms overlap=1000ms\n"},
  };
  for (const auto& c : lists) {
    SharedTranscriber tr;
    StreamingSession slot;
    auto clock = std::make_shared<FastClock>();
    ::testing::internal::CaptureStderr();
    start(events, slot, tr.ref, d.path / "rec.wav", c.sys ? std::optional<fs::path>(d.path / "sys.wav") : std::nullopt,
          {clock});
    // Wait until the worker has reached its first sleep, so its started line is already logged
    // when the second start is refused.
    EXPECT_TRUE(eventually([&] { return clock->sleeps() > 0; }));
    start(events, slot, tr.ref, d.path / "rec.wav", std::nullopt, {clock});
    stop(slot);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind(c.line, 0), 0u) << log;
    EXPECT_EQ(count_of(log, "[streaming] start skipped: a worker is already running\n"), 1u) << log;
    // Stopping still runs one final pass, so a worker stopped during its first wait reports one.
    EXPECT_EQ(count_of(log, "worker stopped after 1 pass(es)\n"), 1u) << log;
  }
}

TEST(StreamingWorker, PassesEchoMarkingAndTheFinalPass) {
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  // Seven seconds on each track. The next window starts one second of overlap before the end:
  // 112,000 - 16,000 = 96,000 samples, or 6000 ms.
  testing::write_track(mp, testing::noise(7 * kSec, 0.02f, 1));  // position 112,000 after pass 1
  testing::write_track(sp, testing::noise(7 * kSec, 0.3f, 2));
  SharedTranscriber tr;
  // Decodes take these entries in order, system before microphone, so three passes use six. Engine
  // times are in units of 10 ms from the start of the window: 610 in pass 1 is 6100 ms.
  auto& q = tr.script.passes;
  // Pass 1: the far side, then the microphone repeating it.
  q.push_back(std::vector<EngineSegment>{{10, 150, "alpha bravo charlie delta"}, {610, 690, "late words here"}});
  q.push_back(std::vector<EngineSegment>{{20, 160, "alpha bravo charlie delta"}, {300, 400, "my own reply"}});
  // Pass 2, nothing new on disk: the last second again, with a segment already sent.
  q.push_back(std::vector<EngineSegment>{{10, 90, "late words here"}});
  q.push_back(std::vector<EngineSegment>{});
  // Pass 3, the final one.
  q.push_back(std::vector<EngineSegment>{{50, 95, "final words"}});
  q.push_back(std::vector<EngineSegment>{});

  auto events = std::make_shared<RecordingEventSink>();
  auto clock = std::make_shared<FastClock>();
  // Written here after start and read by the sleep hook on the worker's thread, hence atomic, and
  // null until the worker's flag is known.
  std::atomic<StopFlag*> flag{nullptr};
  // The third wait holds until stop is asked for, so stopping lands inside a wait.
  clock->on_sleep = [&](int64_t i) {
    if (i < 130) return;
    while (!flag.load() || !flag.load()->stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  StreamingSession slot;
  ::testing::internal::CaptureStderr();
  start(events, slot, tr.ref, mp, sp, {clock});
  // Holds on to the flag for the rest of the test, since the hook uses a raw pointer to it.
  auto worker_flag = slot.flag();
  flag = worker_flag.get();
  ASSERT_TRUE(eventually([&] { return clock->sleeps() > 130; }));
  stop(slot);
  const std::string log = ::testing::internal::GetCapturedStderr();

  const auto payloads = events->payloads("transcript://partial");
  // Three events for six decodes: a decode that yields nothing fresh logs +0 seg but sends no
  // event.
  ASSERT_EQ(payloads.size(), 3u) << log;
  EXPECT_EQ(json::dump(payloads[0]),
            R"j({"track":"system","segments":[{"start_ms":100,"end_ms":1500,"text":"alpha bravo charlie delta","label":"Others"},)j"
            R"j({"start_ms":6100,"end_ms":6900,"text":"late words here","label":"Others"}],"window_start_ms":0})j");
  // The microphone's first segment repeats the system's words 100 ms later, so it is kept but
  // labelled as a possible echo. The reply matches nothing on the far side and stays plain.
  EXPECT_EQ(json::dump(payloads[1]),
            R"j({"track":"mic","segments":[{"start_ms":200,"end_ms":1600,"text":"alpha bravo charlie delta","label":"You (echo?)"},)j"
            R"j({"start_ms":3000,"end_ms":4000,"text":"my own reply","label":"You"}],"window_start_ms":0})j");
  EXPECT_EQ(json::dump(payloads[2]),
            R"j({"track":"system","segments":[{"start_ms":6500,"end_ms":6950,"text":"final words","label":"Others"}],"window_start_ms":6000})j");

  const char* lines[] = {
      "[streaming] worker started: 2 track(s) [\"Others\", \"You\"], window=6000ms overlap=1000ms\n",
      "[streaming] pass 1: Others +2 seg (emitted)\n",
      "[streaming] pass 1: You +2 seg (emitted), 1 marked as echo\n",
      "[streaming] pass 2: Others +0 seg (emitted)\n",
      "[streaming] pass 2: You +0 seg (emitted)\n",
      "[streaming] pass 3: Others +1 seg (emitted) [final]\n",
      "[streaming] pass 3: You +0 seg (emitted) [final]\n",
      "[streaming] worker stopped after 3 pass(es)\n",
  };
  size_t at = 0;
  // Each search begins after the previous match, so the lines must also appear in this order.
  for (const char* l : lines) {
    const size_t found = log.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\nin:\n" << log;
    at = found + 1;
  }
  ASSERT_EQ(tr.script.full_calls.size(), 6u);
  EXPECT_EQ(tr.script.full_calls[0].samples, 7 * kSec);
  EXPECT_EQ(tr.script.full_calls[2].samples, kSec) << "an unchanged track is decoded over its last second";
}

TEST(StreamingWorker, ReadAndDecodeErrorsOnlyLog) {
  TempDir d;
  const fs::path mp = d.path / "rec.wav";
  testing::write_track(mp, testing::noise(2 * kSec, 0.2f, 1));
  // A directory in the track's place makes the read fail.
  fs::create_directories(d.path / "sys.wav");  // cannot be read as a track
  SharedTranscriber tr;
  // The system track fails before it is decoded, so this scripted error goes to the microphone's
  // decode.
  tr.script.passes.push_back(Error("boom"));
  auto events = std::make_shared<RecordingEventSink>();
  auto stop = std::make_shared<StopFlag>();
  // Asked for beforehand, so worker_loop can run on the test's own thread and still return after a
  // single pass.
  stop->request_stop();  // one final pass at once
  ::testing::internal::CaptureStderr();
  worker_loop(events, {{mp, Track::Mic, {}, 0}, {d.path / "sys.wav", Track::System, {}, 0}}, tr.ref, stop,
              {std::make_shared<FastClock>()});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[streaming] pass 1: System error: read wav data"), std::string::npos) << log;
  EXPECT_NE(log.find("[streaming] pass 1: Mic error: "), std::string::npos) << log;
  EXPECT_NE(log.find("boom"), std::string::npos) << log;
  EXPECT_NE(log.find("[streaming] worker stopped after 1 pass(es)\n"), std::string::npos);
  // Errors stay in the log; the event sink sees neither a failure nor an empty transcript.
  EXPECT_TRUE(events->events().empty());
}

// Both recording-time workers over tracks that a writer grows while they run.
TEST(StreamingWorker, RunsBesideTheChunkWorkerOnGrowingTracks) {
  // Ten-second chunks, set before the chunk worker starts, let 30 s of audio produce several.
  testing::ScopedEnv chunk("TARNQUILL_INC_CHUNK_SECS", "10");
  TempDir d;
  const fs::path mp = d.path / "rec.wav", sp = d.path / "sys.wav";
  const size_t n = 30 * kSec;
  auto sys = testing::bursty_noise(n, 0.5f, 3);
  auto mic = testing::bursty_noise(n, 0.02f, 5);
  // The microphone gets its own faint noise plus the system sound at 0.4 strength, 1600 samples
  // (100 ms) late. Starting at 1600 keeps the index from wrapping below zero.
  for (size_t i = 1600; i < n; ++i) mic[i] += 0.4f * sys[i - 1600];
  SharedTranscriber tr;
  // A segment per 2 s of each window; the texts differ by track so no echo is suspected.
  tr.script.on_full = [](std::span<const float> x) -> Result<std::vector<EngineSegment>> {
    std::vector<EngineSegment> out;
    // The hook receives samples without a track name, so loudness decides which words to return.
    const std::string who = testing::rms(x) > 0.1f ? "alpha bravo charlie" : "xray yankee zulu";
    // 32,000 samples are 2 s, or 200 engine units. A 6 s window holds 96,000 samples and gives
    // segments at 10, 210 and 410; a remainder shorter than 2 s gives none.
    for (int64_t k = 0; (k + 1) * 32000 <= static_cast<int64_t>(x.size()); ++k)
      out.push_back({k * 200 + 10, k * 200 + 150, who + " " + std::to_string(k)});
    return out;
  };
  auto events = std::make_shared<RecordingEventSink>();
  StreamingSession live;
  incremental::IncrementalSession chunks;
  auto diarizer = incremental::DiarizerRef::over(std::make_shared<Locked<diarizer::Diarizer>>());
  ::testing::internal::CaptureStderr();
  {
    testing::TrackWriter writer({{mp, mic}, {sp, sys}}, 4000, std::chrono::microseconds(2000));
    start(events, live, tr.ref, mp, sp, {std::make_shared<FastClock>()});
    incremental::start(chunks, tr.ref, diarizer, mp, sp, {std::make_shared<FastClock>()});
    // Both workers run while the files grow; after the join the tracks are complete, but the
    // workers may still be behind.
    writer.join();
  }
  // Wait for two system chunks of 10 s and at least one microphone chunk before stopping. The
  // state is shared with the chunk worker, so it is read under its lock.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(chunks.state->mu);
    return chunks.state->value.sys_consumed >= 20 * kSec && chunks.state->value.mic_chunks >= 1;
  }));
  stop(live);
  incremental::stop(chunks);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Failed passes log this text, so its absence shows that reading a track in mid-write caused
  // none.
  EXPECT_EQ(log.find(" error: "), std::string::npos) << log;

  const auto payloads = events->payloads("transcript://partial");
  ASSERT_FALSE(payloads.empty()) << log;
  std::map<std::string, int64_t> last_window;
  for (const auto& p : payloads) {
    const std::string track = p["track"];
    const int64_t w = p["window_start_ms"];
    // Windows may repeat or advance within a track but never go back. A track not seen before
    // starts from the map's default of 0.
    EXPECT_GE(w, last_window[track]);
    last_window[track] = w;
    for (const auto& s : p["segments"]) {
      // An echo mark would change the label and fail here; the two tracks share no words, so none
      // is expected.
      EXPECT_EQ(s["label"], track == "mic" ? "You" : "Others");
      // Segment times count from the start of the track, not of the window, so none may lie before
      // its window.
      EXPECT_GE(s["start_ms"].get<int64_t>(), w);
    }
  }
  // Shows that the live worker moved past its first window instead of decoding the opening again
  // and again.
  EXPECT_GT(last_window["system"], 0);
  std::lock_guard lk(chunks.state->mu);
  // The chunk results must still be usable after running beside the live worker; if not, the
  // stored reason is printed.
  EXPECT_TRUE(chunks.state->value.valid) << chunks.state->value.reason.value_or("");
}

}  // namespace
}  // namespace tq::streaming
