// Logic of the transcriber above the speech engine, driven by the scripted fake.
#include "audio/transcriber.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_speech_engine.hpp"
#include "support/synth_audio.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"

namespace tq::transcriber {
namespace {

using testing::FakeSpeechEngine;
using EngSegs = std::vector<EngineSegment>;

// A transcriber on a scripted engine. Members are initialised in this order, and both t and s need
// engine to exist first. The reference s reaches into the script the engine holds, so a test can
// queue results and read the recorded calls after the transcriber is built. The model path is set
// because a pass without one fails.
struct Rig {
  std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
  Transcriber t{engine};
  FakeSpeechEngine::Script& s = *engine->script;
  Rig() { t.set_model_path("/models/a.bin"); }
};

// The match is exact: another case or a trailing blank fails. Speaker labels from the diarizer and
// people's names are not track labels.
TEST(TrackLabels, ExactlyTheFourFixedLabels) {
  for (auto l : {"You", "Others", "You (echo?)", "Unverified speaker"}) EXPECT_TRUE(is_track_label(l)) << l;
  for (auto l : {"you", "Speaker 1", "", "You ", "others", "Alice"}) EXPECT_FALSE(is_track_label(l)) << l;
}

TEST(Transcriber, LanguageAndPromptNormalisation) {
  Rig r;
  struct {
    std::optional<std::string> in, want;
  } langs[] = {{" EN ", "en"}, {"Auto", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"de", "de"}};
  for (const auto& c : langs) {
    // Starting from "fr" shows that "Auto", an empty string or no value really clears an earlier
    // language and is not merely ignored.
    r.t.set_language("fr");
    r.t.set_language(c.in);
    EXPECT_EQ(r.t.language(), c.want) << c.in.value_or("<none>");
  }
  // The explicit lengths matter: built from the bare literal, the strings would end at the first
  // NUL. The 15 bytes of the third row lose the NUL and the outer blanks but keep the blank inside
  // the name. Nothing but NULs or blanks counts as no prompt.
  struct {
    std::optional<std::string> in, want;
  } prompts[] = {{"   ", std::nullopt},
                 {std::string("\0\0", 2), std::nullopt},
                 {std::string(" Ada\0 Lovelace ", 15), "Ada Lovelace"},
                 {std::nullopt, std::nullopt}};
  for (const auto& c : prompts) {
    r.t.set_initial_prompt("x");
    r.t.set_initial_prompt(c.in);
    EXPECT_EQ(r.t.initial_prompt(), c.want);
  }

  // What a pass hands the engine: the language (absent = detect) and the prompt (absent = none).
  std::vector<float> audio(16000, 0.1f);
  // Two passes on the same audio, one with both settings and one after clearing them; the second
  // must not inherit anything from the first.
  r.t.set_language(" EN ");
  r.t.set_initial_prompt("Ada");
  ASSERT_TRUE(r.t.transcribe_samples(audio, 0, "You"));
  r.t.set_language("auto");
  r.t.set_initial_prompt("  ");
  ASSERT_TRUE(r.t.transcribe_samples(audio, 0, "You"));
  ASSERT_EQ(r.s.full_calls.size(), 2u);
  EXPECT_EQ(r.s.full_calls[0].options.language, "en");
  EXPECT_EQ(r.s.full_calls[0].options.prompt, "Ada");
  // The thread count depends on the machine, so only its lower limit of 2 can be checked.
  EXPECT_GE(r.s.full_calls[0].options.threads, 2);
  EXPECT_EQ(r.s.full_calls[1].options.language, std::nullopt);
  EXPECT_EQ(r.s.full_calls[1].options.prompt, std::nullopt);
}

// Builds its own transcriber instead of a Rig, since the first checks need one with no model
// selected.
TEST(Transcriber, ModelLifecycle) {
  auto engine = std::make_shared<FakeSpeechEngine>();
  Transcriber t(engine);
  std::vector<float> audio(1600, 0.1f);

  // Nothing selected: every pass and ensure_loaded fail; an empty buffer still succeeds.
  EXPECT_EQ(t.ensure_loaded().error().message(), "no transcription model selected");
  EXPECT_EQ(t.transcribe_samples(audio, 0, "You").error().message(), "no transcription model selected");
  // An empty buffer returns before the model is looked at, so it succeeds even here.
  auto empty = t.transcribe_samples({}, 0, "You");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  t.set_model_path("/m/a.bin");
  EXPECT_FALSE(t.is_loaded());  // lazily
  ASSERT_TRUE(t.transcribe_samples(audio, 0, "You"));
  ASSERT_TRUE(t.transcribe_samples(audio, 0, "You"));
  // The first pass loads the model and the second reuses it.
  EXPECT_EQ(engine->script->loads, 1);
  t.set_model_path("/m//a.bin");  // the same path, component by component
  EXPECT_TRUE(t.is_loaded());
  // Choosing another path drops the loaded context at once, but the new model is loaded only on
  // the next need, here by ensure_loaded.
  t.set_model_path("/m/b.bin");
  EXPECT_FALSE(t.is_loaded());
  ASSERT_TRUE(t.ensure_loaded());
  EXPECT_EQ(engine->script->loads, 2);
  EXPECT_EQ(engine->script->loaded.back(), "/m/b.bin");

  EXPECT_EQ(t.state(), diarizer::State::idle());
  t.set_state(diarizer::State::ready());
  EXPECT_EQ(t.state(), diarizer::State::ready());
  // Unloading clears the context, the selected path and the state together, so a path must be set
  // again before the next pass.
  t.unload();
  EXPECT_FALSE(t.is_loaded());
  EXPECT_EQ(t.model_path(), std::nullopt);
  EXPECT_EQ(t.state(), diarizer::State::idle());

  // A failed load leaves no context; the next pass tries again.
  t.set_model_path("/m/c.bin");
  engine->script->load_error = Error("bad magic");
  auto failed = t.ensure_loaded();
  ASSERT_FALSE(failed);
  // The engine's own message comes last in the chain, behind the step that failed.
  EXPECT_EQ(failed.error().chain(), "WhisperContext::new: bad magic");
  engine->script->load_error.reset();
  EXPECT_TRUE(t.transcribe_samples(audio, 0, "You"));
  // Two loads from before, the failed one and the one that worked: a failed attempt counts too,
  // which shows the pass tried again by itself.
  EXPECT_EQ(engine->script->loads, 4);
}

TEST(Transcriber, PassShiftsTimesLabelsAndDropsStockPhrases) {
  Rig r;
  // Engine times are in units of 10 ms from the start of the buffer. The third text shows that a
  // phrase inside a longer text is enough to drop the whole segment.
  r.s.passes.push_back(EngSegs{{0, 150, " Hello there "},
                               {150, 300, "Thank you for watching!"},
                               {300, 420, "... and THANKS FOR WATCHING everyone"},
                               {420, 500, "Thanks."},
                               {500, 560, "?!"}});
  std::vector<float> audio(16000 * 6, 0.1f);
  ::testing::internal::CaptureStderr();
  auto segs = r.t.transcribe_samples(audio, 60000, "Speaker 2");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(segs);
  // Each time is the engine's times ten plus the offset: 420 becomes 4200 + 60000 = 64200. The
  // text keeps its outer blanks, since trimming is left to rendering.
  const std::vector<Segment> want = {{60000, 61500, " Hello there ", "Speaker 2"},
                                     {64200, 65000, "Thanks.", "Speaker 2"},
                                     {65000, 65600, "?!", "Speaker 2"}};
  EXPECT_EQ(*segs, want);
  // Seconds within the buffer, the trimmed text quoted.
  EXPECT_NE(err.find("[transcriber] SANITY: dropped hallucination phrase seg@1s \"Thank you for watching!\"\n"),
            std::string::npos) << err;
  // The second is cut, not rounded, and leaves out the 60000 ms offset: the first dropped segment
  // starts at 1500 ms and is logged as 1, this one at 3000 ms as 3.
  EXPECT_NE(err.find("seg@3s \"... and THANKS FOR WATCHING everyone\""), std::string::npos) << err;

  // Engine errors come back unchanged.
  r.s.passes.push_back(Error("rc 3").context("whisper full inference"));
  EXPECT_EQ(r.t.transcribe_samples(audio, 0, "You").error().chain(), "whisper full inference: rc 3");
}

// Case, punctuation and runs of blanks do not matter, and a hyphen here does act as a word break,
// unlike in the stock phrase test of the echo gate. Near misses such as "thank you for coming"
// must stay, because a match throws away real speech. Text with no words in it never matches.
TEST(Transcriber, HallucinationPhrases) {
  struct {
    const char* text;
    bool drop;
  } cases[] = {
      {"Thank you for watching!", true},   {"THANK-YOU for   watching", true},
      {"Don't forget to SUBSCRIBE!", true}, {"Sous-titres réalisés par la communauté d'Amara.org", true},
      {"Merci d'avoir regardé cette vidéo !", true}, {"字幕by索兰娅", true},
      {"ご視聴ありがとうございました", true}, {"Thanks.", false},
      {"...", false}, {"", false}, {"thank you for coming", false}, {"see you next week", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination_phrase(c.text), c.drop) << c.text;
}

// Times are cut to whole seconds, so 3599999 ms is still 59:59. From one hour on the form changes
// to hours, minutes and seconds: 3723 s is 1:02:03. A negative start shows as 00:00, a segment of
// blanks yields no line, and there is no newline after the last one.
TEST(Transcriber, RenderSegments) {
  const std::vector<Segment> segs = {{65400, 66000, "  hello  ", "You"},
                                     {66000, 67000, "   ", "Others"},
                                     {-20, 10, "early", "Speaker 1"},
                                     {3599999, 3600500, "last minute", "Others"},
                                     {3600000, 3601000, "hour", "Others"},
                                     {3723000, 3724000, "later", "Alice"}};
  EXPECT_EQ(render_segments(segs),
            "[01:05] You: hello\n[00:00] Speaker 1: early\n[59:59] Others: last minute\n"
            "[1:00:00] Others: hour\n[1:02:03] Alice: later");
  EXPECT_EQ(render_segments({}), "");
}

TEST(Transcriber, DecodeThreads) {
  // An idle machine (or unreadable counts) keeps all cores but one; what other processes
  // keep busy is left to them, down to 2.
  struct {
    // Either count may be absent: no value in busy is handled like an idle machine.
    std::optional<unsigned> cores, busy;
    int want;
  } cases[] = {{1, std::nullopt, 2}, {2, 0, 2},  {3, 0, 2},  {4, std::nullopt, 3}, {10, 0, 9},
               {10, std::nullopt, 9}, {10, 3, 6}, {10, 8, 2}, {10, 10, 2},          {16, 40, 2},
               {std::nullopt, 0, 3},  {0, 5, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(decode_threads_for(c.cores, c.busy), c.want) << c.cores.value_or(0) << "/" << c.busy.value_or(99);
  EXPECT_GE(decode_threads(), 2);
  EXPECT_TRUE(busy_cores_elsewhere().has_value());
}

TEST(Transcriber, SegmentJson) {
  // The comparison is on the dumped text, so it fixes the order of the keys and the compact form
  // as well as the values.
  EXPECT_EQ(json::dump(to_json(Segment{1, 2, "hi", "You"})), R"({"start_ms":1,"end_ms":2,"text":"hi","label":"You"})");
}

TEST(TwoTrack, MergeRepeatedSegments) {
  // The 4 s are counted from start to start: 0 and 4000 fold, 0 and 4001 do not, though only 2001
  // ms lie between the end of one and the start of the next. Lengths are compared with runs of
  // blanks collapsed, so "Hello  there" is no longer than "hello there" and the first text stays.
  // In the last row the second segment moves the end to 2500 and the third, folded into that same
  // kept segment, moves it to 2600.
  struct Case {
    const char* name;
    std::vector<Segment> in, want;
  } cases[] = {
      {"overlap folds into the longer text and later end",
       {{0, 2000, "Hello there", "Others"}, {1500, 3000, "hello there everyone", "Others"}},
       {{0, 3000, "hello there everyone", "Others"}}},
      {"gap within 4 s folds",
       {{0, 1000, "hello there", "Others"}, {4000, 5000, "Hello  there", "Others"}},
       {{0, 5000, "hello there", "Others"}}},
      {"gap starting 4001 ms later stays",
       {{0, 2000, "Hello there", "Others"}, {4001, 5000, "hello there everyone", "Others"}},
       {{0, 2000, "Hello there", "Others"}, {4001, 5000, "hello there everyone", "Others"}}},
      {"different labels stay",
       {{0, 2000, "hi", "You"}, {1000, 3000, "hi", "Others"}},
       {{0, 2000, "hi", "You"}, {1000, 3000, "hi", "Others"}}},
      {"empty text stays",
       {{0, 2000, "hi", "You"}, {1000, 3000, "  ", "You"}},
       {{0, 2000, "hi", "You"}, {1000, 3000, "  ", "You"}}},
      {"equal length keeps the first text; compares with the last kept",
       {{0, 2000, "Abc", "You"}, {1000, 2500, "abc", "You"}, {2400, 2600, "ab", "You"}},
       {{0, 2600, "Abc", "You"}}},
  };
  for (auto& c : cases) {
    auto v = c.in;
    merge_repeated_segments(v);
    EXPECT_EQ(v, c.want) << c.name;
  }
}

// The turn with the largest overlap gives the label. Without any overlap the nearest turn is taken
// if it is at most 1000 ms away, and otherwise the segment is "Others", as it also is when there
// are no turns.
TEST(TwoTrack, SysSegmentLabel) {
  // The 3 s between the turns leave room for a segment more than 1000 ms from both: 3001 to 3999
  // is 1001 ms away on either side.
  const Turns turns = std::vector<diarizer::SpeakerSegment>{{"Speaker 1", 0, 2000}, {"Speaker 2", 5000, 8000}};
  struct {
    int64_t s, e;
    Turns turns;
    std::string want;
  } cases[] = {
      {100, 900, turns, "Speaker 1"},
      {1500, 6000, turns, "Speaker 2"},   // overlap 500 vs 1000
      {3000, 4000, turns, "Speaker 2"},   // gaps 1000 and 1000: the first strictly smaller wins...
      {2500, 3500, turns, "Speaker 1"},   // 500 after Speaker 1
      {3001, 3999, turns, "Others"},      // 1001 either side
      {9000, 9500, turns, "Speaker 2"},   // 1000 after the end
      {9001, 9500, turns, "Others"},      // 1001
      {100, 900, std::nullopt, "Others"},
      {100, 900, std::vector<diarizer::SpeakerSegment>{}, "Others"},
  };
  // Gaps of equal size keep the first turn.
  cases[2].want = "Speaker 1";
  for (const auto& c : cases) EXPECT_EQ(sys_segment_label(c.s, c.e, c.turns), c.want) << c.s << ".." << c.e;
}

TEST(TwoTrack, MicFirstOnEqualStartAndLanguageFromTheMoreVoicedTrack) {
  Rig r;
  // Microphone: voiced from 2 s; system: voiced throughout (the more voiced track).
  std::vector<float> mic(16000 * 10, 0.0f), sys = testing::noise(16000 * 10, 0.3f, 7);
  testing::fill_ms(mic, 2000, 10000, testing::noise(16000, 0.3f, 8));
  // Scripted passes are used up in order, and the microphone is decoded first. Both segments start
  // at 100, that is 1000 ms, so only the tie rule decides which comes first in the result.
  r.s.passes.push_back(EngSegs{{100, 200, "from the mic"}});
  r.s.passes.push_back(EngSegs{{100, 250, "from the far side"}});
  r.s.language = LanguageGuess{"de", 0.5f};
  // No turns are passed, hence the plain "Others" for the far side.
  auto out = r.t.transcribe_two_track_samples(mic, sys, std::nullopt, {});
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].label, "You");
  EXPECT_EQ((*out)[0].text, "from the mic");
  EXPECT_EQ((*out)[1].label, "Others");
  // One detection serves both tracks: the passes below both get "de", the microphone's too,
  // although only the system track was examined.
  ASSERT_EQ(r.s.detect_calls.size(), 1u);
  EXPECT_EQ(r.s.detect_calls[0], 160000u);  // the system track from its first frame, all of it
  ASSERT_EQ(r.s.full_calls.size(), 2u);
  EXPECT_EQ(r.s.full_calls[0].options.language, "de");
  EXPECT_EQ(r.s.full_calls[1].options.language, "de");
  EXPECT_EQ(r.t.language(), std::nullopt);  // detection is for this call only
}

// The limit is inclusive: 0.5 is used, while 0.49 leaves the language to the engine in the pass
// that follows.
TEST(TwoTrack, LanguageDetectionThresholdAndWindow) {
  struct {
    float p;
    std::optional<std::string> want;
  } cases[] = {{0.49f, std::nullopt}, {0.5f, "fr"}};
  for (const auto& c : cases) {
    // A fresh rig for each row, so the recorded calls start from none.
    Rig r;
    r.s.language = LanguageGuess{"fr", c.p};
    std::vector<float> mic(16000 * 40, 0.0f);
    // 37 s of sound follow the 3 s of silence, more than the detection window holds, so both its
    // start and its 30 s limit are put to the test.
    testing::fill_ms(mic, 3000, 40000, testing::noise(16000, 0.3f, 3));
    ::testing::internal::CaptureStderr();
    auto out = r.t.transcribe_two_track_samples(mic, std::nullopt, std::nullopt, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out);
    ASSERT_EQ(r.s.detect_calls.size(), 1u);
    EXPECT_EQ(r.s.detect_calls[0], 480000u);  // 30 s from the first voiced frame
    ASSERT_EQ(r.s.full_calls.size(), 1u);
    EXPECT_EQ(r.s.full_calls[0].options.language, c.want);
    if (c.want) {
      EXPECT_NE(err.find("[transcriber] lang-detect: fr (p=0.50) from voiced window @3000ms"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("[transcriber] lang-detect: top=fr p=0.49 < 0.5 — falling back to auto"), std::string::npos) << err;
    }
  }
  // A set language skips detection; a failed detection falls back silently.
  Rig r;
  std::vector<float> mic = testing::noise(16000 * 2, 0.3f, 4);
  r.t.set_language("sv");
  ASSERT_TRUE(r.t.transcribe_two_track_samples(mic, std::nullopt, std::nullopt, {}));
  EXPECT_TRUE(r.s.detect_calls.empty());
  r.t.set_language(std::nullopt);
  // An engine error in detection does not fail the call; the pass still runs, without a language.
  r.s.language = Error("mel");
  ASSERT_TRUE(r.t.transcribe_two_track_samples(mic, std::nullopt, std::nullopt, {}));
  // The last call is the one to look at, because the pass with "sv" was recorded on the same rig
  // before it.
  EXPECT_EQ(r.s.full_calls.back().options.language, std::nullopt);
}

// Two silent tracks are a success with no segments and not an error. The engine is spared both
// steps, so it gets no chance to invent text from silence.
TEST(TwoTrack, SilentTracksAreNeitherDetectedNorDecoded) {
  Rig r;
  std::vector<float> quiet(16000 * 5, 0.0001f);  // -80 dBFS
  auto out = r.t.transcribe_two_track_samples(quiet, quiet, std::nullopt, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(r.s.detect_calls.empty());
  EXPECT_TRUE(r.s.full_calls.empty());
}

TEST(TwoTrack, FilesOnlyMicExistsAndReadErrorsFail) {
  testing::TempDir dir;
  std::vector<int16_t> pcm(16000 * 2);
  auto n = testing::noise(pcm.size(), 0.3f, 9);
  // Full scale 1.0 becomes 32767, the largest 16-bit sample.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(n[i] * 32767);
  testing::write_bytes(dir / "rec.wav", testing::canonical_wav(pcm));
  Rig r;
  r.t.set_language("en");
  r.s.passes.push_back(EngSegs{{0, 100, "only me"}});
  // The system path names a file that was never written. That counts as having no system track,
  // and the microphone is transcribed alone.
  auto out = r.t.transcribe_two_track_segments(dir / "rec.wav", dir / "sys-missing.wav", std::nullopt, {});
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].label, "You");
  EXPECT_EQ(r.s.full_calls.at(0).samples, pcm.size());  // raw: no echo suppression ran

  testing::write_bytes(dir / "sys.wav", testing::wav_bytes({1, 1, 44100, 16}, testing::pcm16(pcm)));
  // A file that exists but cannot be used is different: its 44100 Hz rate fails the whole call,
  // although the microphone file is fine, and the error names the rate.
  auto bad = r.t.transcribe_two_track_segments(dir / "rec.wav", dir / "sys.wav", std::nullopt, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().chain().find("44100"), std::string::npos) << bad.error().chain();

  Transcriber none(std::make_shared<FakeSpeechEngine>());
  // The missing model is reported even when there is no track to decode.
  EXPECT_EQ(none.transcribe_two_track_segments(std::nullopt, std::nullopt, std::nullopt, {}).error().message(),
            "no transcription model selected");
}

// Finalizing decodes only the samples after consumed and joins the result to the segments already
// made from earlier chunks, then labels them all.
TEST(TwoTrack, IncrementalFinalizeTails) {
  Rig r;
  TrackTail mic;
  mic.samples = testing::noise(16000 * 70, 0.3f, 11);
  // 960000 samples are the first 60 s of 70, so the tail is 10 s or 160000 samples. Its times are
  // shifted by the part consumed: 50 from the engine becomes 500 + 60000 = 60500 ms.
  mic.consumed = 960000;
  mic.segments = {{1000, 2000, "chunk words", ""}};
  TrackTail sys;
  sys.samples = testing::noise(16000 * 60, 0.3f, 12);
  sys.consumed = sys.samples.size();  // nothing left: no pass
  // Chunk segments carry no label yet. The microphone's become "You" and the far side's take
  // theirs from the turns, here Speaker 1, whose turn from 2500 to 5000 covers this one.
  sys.segments = {{3000, 4000, "far side chunk", ""}};
  r.s.passes.push_back(EngSegs{{50, 120, "tail words"}});
  const Turns turns = std::vector<diarizer::SpeakerSegment>{{"Speaker 1", 2500, 5000}};
  auto out = r.t.transcribe_incremental_finalize(mic, sys, true, 120, turns, {});
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(r.s.full_calls.size(), 1u);
  EXPECT_EQ(r.s.full_calls[0].samples, 16000u * 10);
  // No language is set, yet none is detected for a tail: the pass goes ahead without that step.
  EXPECT_TRUE(r.s.detect_calls.empty());
  const std::vector<Segment> want = {{1000, 2000, "chunk words", "You"},
                                     {3000, 4000, "far side chunk", "Speaker 1"},
                                     {60500, 61200, "tail words", "You"}};
  EXPECT_EQ(*out, want);

  // A microphone silent as a whole drops its chunk segments too.
  mic.samples.assign(mic.samples.size(), 0.0f);
  auto silent = r.t.transcribe_incremental_finalize(mic, sys, false, 0, turns, {});
  ASSERT_TRUE(silent);
  ASSERT_EQ(silent->size(), 1u);
  EXPECT_EQ((*silent)[0].label, "Speaker 1");
  // Still the one call from before: the silent tail was not decoded.
  EXPECT_EQ(r.s.full_calls.size(), 1u);

  // A failing tail pass fails the call.
  mic.samples = testing::noise(16000 * 70, 0.3f, 11);
  r.s.passes.push_back(Error("boom").context("whisper full inference"));
  // The chunk segments already at hand are not returned as a partial result.
  EXPECT_FALSE(r.t.transcribe_incremental_finalize(mic, sys, false, 0, turns, {}));
}

}  // namespace
}  // namespace tq::transcriber
