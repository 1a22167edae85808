// Echo verdicts, the owner gate, bleed text rules, the fabrication filter and the tunables.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/sys_audio_health.hpp"
#include "audio/transcriber.hpp"
#include "support/synth_audio.hpp"

namespace tq::transcriber {
namespace {

using testing::ScopedEnv;

// Samples in one second at 16 kHz, so second s starts at s * kSec and one millisecond is 16
// samples.
constexpr size_t kSec = 16000;

// Models an echo path: a faint noise floor of amplitude 0.001 plus a copy of x, scaled by gain and
// shifted by delay samples. The result is as long as x, so the first delay samples hold only noise
// and the last delay samples of x are lost.
std::vector<float> delayed(const std::vector<float>& x, size_t delay, float gain, uint32_t seed) {
  std::vector<float> out = testing::noise(x.size(), 0.001f, seed);
  for (size_t i = delay; i < x.size(); ++i) out[i] += gain * x[i - delay];
  return out;
}

// The RMS of a constant signal is its own amplitude, so 10^(dbfs/20) gives the wanted level
// exactly: -20 dBFS becomes 0.1 in every sample.
std::vector<float> constant_dbfs(size_t n, double dbfs) {
  return std::vector<float>(n, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
}

// Judges one segment labelled "You" spanning s to t milliseconds. The size check is an EXPECT
// because ASSERT cannot be used in a function that returns a value, and the empty case is guarded
// so that a run with the gates off fails the test instead of reading past the end.
EchoVerdict verdict_of(int64_t s, int64_t t, const std::vector<float>& mic, const std::vector<float>& sys,
                       bool aec = false, int64_t delay_ms = 0, const DeadSpans& dead = {}) {
  std::vector<Segment> segs = {{s, t, "words here", "You"}};
  auto v = echo_gate_verdicts(segs, mic, sys, aec, delay_ms, dead);
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? EchoVerdict{} : v[0];
}

TEST(EchoGate, VerdictTable) {
  const auto far = testing::bursty_noise(20 * kSec, 0.3f, 1, 160);
  // 200 * 16 is 3200 samples, that is 200 ms, which the lag check after the table expects to get
  // back.
  const auto echo = delayed(far, 200 * 16, 0.5f, 2);
  const auto own = testing::bursty_noise(20 * kSec, 0.3f, 3, 160);
  // With no far sound at all the verdict is InSilent, while a far side that falls silent before
  // the segment gives GenuineRun. The two rows share the same microphone audio and times, so only
  // the far track separates them.
  std::vector<float> silent_far(20 * kSec, 0.0f);
  // Far side loud only up to 4 s, then silent: the mic voiced from 5 s is a genuine run.
  std::vector<float> far_then_silent(20 * kSec, 0.0f);
  testing::fill_ms(far_then_silent, 0, 4000, far);

  // Rows point at the buffers above instead of copying 20 s of audio each, so those buffers must
  // outlive the table.
  struct Case {
    const char* name;
    int64_t s, t;
    const std::vector<float>* mic;
    const std::vector<float>* sys;
    bool aec;
    int64_t delay;
    // Half of the segment inside a dead span is enough for Unverified: 9000 to 11000 has 1000 of
    // its 2000 ms after 10000. For 8000 to 11000 it is 1000 of 3000 ms, a third, and the audio is
    // compared as usual.
    DeadSpans dead;
    EchoKind want;
  } cases[] = {
      {"delayed copy is echo", 5000, 9000, &echo, &far, true, 200, {}, EchoKind::Echo},
      {"echo found without suppression too", 5000, 9000, &echo, &far, false, 0, {}, EchoKind::Echo},
      {"independent speech is uncorrelated", 4000, 12000, &own, &far, false, 0, {}, EchoKind::Uncorrelated},
      {"silent far side", 5000, 9000, &own, &silent_far, false, 0, {}, EchoKind::InSilent},
      {"voiced run while far side silent", 5000, 9000, &own, &far_then_silent, false, 0, {}, EchoKind::GenuineRun},
      {"under 250 ms has no correlation", 5000, 5200, &echo, &far, false, 0, {}, EchoKind::TextFallback},
      {"half inside a dead span", 9000, 11000, &echo, &far, false, 0, {{10000, 200000}}, EchoKind::Unverified},
      {"less than half inside", 8000, 11000, &echo, &far, true, 200, {{10000, 200000}}, EchoKind::Echo},
  };
  for (const auto& c : cases) {
    auto v = verdict_of(c.s, c.t, *c.mic, *c.sys, c.aec, c.delay, c.dead);
    // An absent correlation prints as -9, which no correlation coefficient can be, so it cannot be
    // mistaken for a measured one.
    EXPECT_EQ(v.kind, c.want) << c.name << " corr=" << v.correlation.value_or(-9) << " run=" << v.silent_run_ms
                              << " far=" << v.far_level_dbfs;
  }
  auto v = verdict_of(5000, 9000, echo, far, true, 200);
  // The correlation is optional, as the row under 250 ms shows, so its presence is checked before
  // the lag that goes with it.
  ASSERT_TRUE(v.correlation);
  EXPECT_NEAR(static_cast<double>(v.lag_ms), 200, 10);

  // Segments not labelled "You" get the neutral kind and no work.
  std::vector<Segment> mixed = {{5000, 9000, "x", "Others"}, {5000, 9000, "x", "You"}};
  // One verdict comes back per input segment and in the same order, so callers can pair them by
  // index even where a segment was not judged.
  auto vs = echo_gate_verdicts(mixed, echo, far, false, 0, {});
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].kind, EchoKind::TextFallback);
  EXPECT_EQ(vs[1].kind, EchoKind::Echo);
}

// The audio stays the same all through this test, so any change of verdict can only come from the
// environment set just before the call.
TEST(EchoGate, TunablesReadAtEachRun) {
  const auto far = testing::bursty_noise(12 * kSec, 0.3f, 1, 160);
  const auto echo = delayed(far, 200 * 16, 0.5f, 2);
  std::vector<Segment> segs = {{5000, 9000, "x", "You"}};
  // The off words are matched after trimming and without regard to case. Any other text in the
  // table, such as "disabled" or an empty value, leaves the gates on, as does an unset variable.
  struct {
    std::optional<std::string> gates;
    bool on;
  } switches[] = {{" OFF ", false}, {"no", false}, {"0", false}, {"False", false},
                  {"disabled", true}, {"", true}, {std::nullopt, true}};
  for (const auto& c : switches) {
    ScopedEnv e("TARNQUILL_ECHO_GATES", c.gates);
    // Switched off, the gates return an empty list and not a list of neutral verdicts, so a caller
    // must not index it by segment.
    EXPECT_EQ(echo_gate_verdicts(segs, echo, far, false, 0, {}).empty(), !c.on) << c.gates.value_or("<unset>");
  }
  {
    // A limit of 1 is accepted as the top of the range. The noise floor mixed into the copy keeps
    // its correlation below that, so the same audio no longer counts as echo.
    ScopedEnv high("TARNQUILL_ECHO_CORR_HIGH", "1");
    EXPECT_NE(verdict_of(5000, 9000, echo, far).kind, EchoKind::Echo);
  }
  {
    ScopedEnv high("TARNQUILL_ECHO_CORR_HIGH", "1.5");  // out of range: the default
    EXPECT_EQ(verdict_of(5000, 9000, echo, far).kind, EchoKind::Echo);
  }
  {
    // The far side counts as silent below 0 dBFS: everything is "in silence".
    ScopedEnv quiet("TARNQUILL_ECHO_IN_SILENCE_DBFS", "-0.5");
    EXPECT_EQ(verdict_of(5000, 9000, echo, far).kind, EchoKind::InSilent);
  }
}

// Both bounds are inclusive and blanks around the number are ignored. A value out of range is not
// clamped: "1.5" gives the default 0.55, not 1.0. The default also covers not-a-number, trailing
// characters, an empty or unset variable and a byte that is not valid UTF-8.
TEST(EchoGate, EnvF32) {
  struct {
    std::optional<std::string> value;
    float want;
  } cases[] = {{"1.5", 0.55f}, {"0.9", 0.9f}, {"", 0.55f}, {" 0.3 ", 0.3f}, {"1", 1.0f}, {"0", 0.0f},
               {"-0.1", 0.55f}, {"nan", 0.55f}, {"0.5x", 0.55f}, {std::nullopt, 0.55f}, {"\xff", 0.55f}};
  for (const auto& c : cases) {
    ScopedEnv e("TQ_TEST_TUNABLE", c.value);
    EXPECT_FLOAT_EQ(env_f32("TQ_TEST_TUNABLE", 0.0f, 1.0f, 0.55f), c.want) << c.value.value_or("<unset>");
  }
}

TEST(EchoGate, TextMeasures) {
  // The apostrophe is removed without splitting the word, so "Don't" compares equal to a
  // transcript that spells it "dont".
  EXPECT_EQ(text_words("Don't, stop!"), (std::vector<std::string>{"dont", "stop"}));
  EXPECT_EQ(comparison_text("  Hello\t  WORLD \n"), "hello world");
  // The set comes back sorted and without duplicates.
  EXPECT_EQ(word_set("b a b"), (std::vector<std::string>{"a", "b"}));
  // Case and closing punctuation do not matter, but a hyphen does not stand for a space: "bye bye"
  // is a stock phrase and "Bye-bye" is not.
  struct {
    const char* text;
    bool stock;
  } stock[] = {{"yeah", true}, {"Thank you.", true}, {"Bye-bye", false}, {"bye bye", true},
               {"sounds good!", true}, {"yes please", false}, {"", false}, {"ok ok ok", false}};
  for (const auto& c : stock) EXPECT_EQ(is_stock_phrase(c.text), c.stock) << c.text;
  // The first text has two more words than the second, yet the score is full: extra words on one
  // side cost nothing when the shorter text is wholly contained.
  EXPECT_FLOAT_EQ(text_similarity("we should ship the release on friday", "ship the release on friday"), 1.0f);
  EXPECT_FLOAT_EQ(text_similarity("", "x"), 0.0f);
  // Five words are shared here but only four count as content. In the next line four are shared
  // and one counts, which keeps polite filler from looking like a repeated sentence.
  EXPECT_EQ(shared_content_words("we should ship the release on friday", "ship the release on friday"), 4u);
  EXPECT_EQ(shared_content_words("yeah thank you so much", "thank you so much"), 1u);
}

TEST(EchoGate, BleedTextRules) {
  const std::vector<OtherSideItem> others = {{10000, 12000, "ship the release on friday"}};
  // The far side speaks from 10000 to 12000, and distance is counted from there. A start at 14000
  // is 2 s after the end and 16500 is 4.5 s after, inside the 5 s slack of test B; 17001 is 5001
  // ms after and just misses it. "yeah" and "friday" overlap the far side in time and are still
  // not bleed, because of their text alone.
  struct {
    const char* name;
    int64_t s, t;
    const char* text;
    bool bleed;
  } cases[] = {
      {"shared content within 4 s", 14000, 16000, "we should ship the release on friday", true},
      {"stock reply never", 11000, 11500, "yeah", false},
      {"too far away", 17001, 18000, "we should ship the release on friday", false},
      {"test B with 5 s slack", 16500, 17000, "release friday", true},
      {"unrelated", 11000, 12000, "let us talk about budgets", false},
      {"single word is not test B", 11000, 12000, "friday", false},
  };
  for (const auto& c : cases) EXPECT_EQ(you_is_bleed(c.s, c.t, c.text, others), c.bleed) << c.name;
}

TEST(EchoGate, FinishTwoTrackRelabelling) {
  const auto far = testing::bursty_noise(12 * kSec, 0.3f, 1, 160);
  const auto echo = delayed(far, 200 * 16, 0.5f, 2);
  // These are views, so echo and far must stay alive and unresized for the whole test.
  const std::span<const float> mic(echo), sys(far);
  // Stands in for the voice comparison: it ignores the audio and answers the given similarity each
  // time.
  auto owner_at = [](float cos) { return OwnerSimilarity([cos](std::span<const float>) { return std::optional<float>(cos); }); };
  auto labels = [](const std::vector<Segment>& v) {
    std::vector<std::string> l;
    for (const auto& s : v) l.push_back(s.label);
    return l;
  };
  using L = std::vector<std::string>;
  // This segment lies on delayed far audio and would be judged an echo, and its words have nothing
  // in common with the other segment. A change of label below therefore comes from the audio
  // verdict and not from the text test.
  const Segment you{5000, 9000, "words here", "You"};
  const Segment other{1000, 2000, "unrelated far text", "Speaker 1"};

  EXPECT_EQ(labels(finish_two_track({you}, mic, sys, true, 200, {})), L{"You"}) << "single segment stays";
  EXPECT_EQ(labels(finish_two_track({you, {9500, 11000, "more of mine", "You"}}, mic, sys, true, 200, {})), (L{"You", "You"}))
      << "no other side: no relabelling";
  // The result is ordered by start time: the far segment at 1000 comes first although it was
  // passed second.
  EXPECT_EQ(labels(finish_two_track({you, other}, mic, sys, true, 200, {})), (L{"Speaker 1", "You (echo?)"}));
  // A similarity of exactly 0.45 already counts as the owner and overrides the echo verdict; 0.449
  // does not.
  EXPECT_EQ(labels(finish_two_track({you, other}, mic, sys, true, 200, owner_at(0.45f))), (L{"Speaker 1", "You"}));
  EXPECT_EQ(labels(finish_two_track({you, other}, mic, sys, true, 200, owner_at(0.449f))),
            (L{"Speaker 1", "You (echo?)"}));
  // No similarity at all is no evidence for the owner, so the echo label stays.
  EXPECT_EQ(labels(finish_two_track({you, other}, mic, sys, true, 200, OwnerSimilarity(
                                        [](std::span<const float>) { return std::optional<float>(); }))),
            (L{"Speaker 1", "You (echo?)"}));

  // Without a system track there are no verdicts: the text test decides.
  const Segment bleed{14000, 16000, "we should ship the release on friday", "You"};
  const Segment said{10000, 12000, "ship the release on friday", "Others"};
  const Segment mine{20000, 21000, "yeah", "You"};
  // The first text starts 2 s after the far side said the same and is marked. The "yeah" at 20 s
  // keeps its label, being a stock phrase as well as 8 s away.
  EXPECT_EQ(labels(finish_two_track({bleed, said, mine}, mic, std::nullopt, false, 0, {})),
            (L{"Others", "You (echo?)", "You"}));

  // A system track dead from 10 s to 200 s: microphone speech in there is unverified, even alone.
  std::vector<float> dead_sys(210 * kSec, 0.0f);
  // Sound on both sides leaves silence from 10 s to 200 s, which is the 190 s the log line
  // reports.
  testing::fill_ms(dead_sys, 0, 10000, far);
  testing::fill_ms(dead_sys, 200000, 210000, far);
  std::vector<float> mic_long = testing::noise(210 * kSec, 0.3f, 5);
  ::testing::internal::CaptureStderr();
  auto out = finish_two_track({{50000, 60000, "hello", "You"}}, mic_long, dead_sys, false, 0, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(labels(out), L{"Unverified speaker"});
  EXPECT_NE(err.find("[sysaudio-health] system track was DEAD for 190s across 1 span(s) [(10000, 200000)] — mic "
                     "segments there are labelled \"Unverified speaker\" instead of being asserted as the owner\n"),
            std::string::npos) << err;
}

TEST(EchoGate, OwnerEnrolRanges) {
  const std::vector<Segment> segs = {{0, 1000, "ship the release", "You"},
                                     {3000, 4000, "ship the release now", "Speaker 1"},
                                     {20000, 21000, "ship the release", "You"},
                                     {22000, 23000, "ship it", "You (echo?)"}};
  // The first range is dropped because Speaker 1 says nearly the same words 2 s later. The same
  // words at 20 s are 16 s away from that and stay. A segment already marked "You (echo?)" is not
  // used.
  EXPECT_EQ(owner_enroll_clean_ranges(segs), (std::vector<std::pair<int64_t, int64_t>>{{20000, 21000}}));
}

TEST(FabricationFilter, LevelAndRepetitionLoops) {
  auto texts = [](const std::vector<Segment>& v) {
    std::vector<std::string> t;
    for (const auto& s : v) t.push_back(s.text);
    return t;
  };
  using T = std::vector<std::string>;
  // Seconds 0-1 at -56 dBFS, 1-2 just above -55, 2-10 at -45 (quiet enough to loop), 10-20 loud.
  std::vector<float> sys = constant_dbfs(20 * kSec, -45.0);
  testing::fill_ms(sys, 0, 1000, constant_dbfs(kSec, -56.0));
  testing::fill_ms(sys, 1000, 2000, constant_dbfs(kSec, -54.99));
  testing::fill_ms(sys, 10000, 20000, constant_dbfs(kSec, -20.0));
  // The first limit, -55 dBFS, drops a segment for its level alone. The second, -40 dBFS, is the
  // level under which repeated short texts are treated as a loop.
  auto run = [&](std::vector<Segment> segs) { return texts(drop_fabricated_sys_segments(segs, sys, -55.0f, -40.0f)); };

  EXPECT_EQ(run({{0, 1000, "a", ""}, {1000, 2000, "b", ""}}), T{"b"});
  // All three quiet repeats go, not just the second and third, and the differing case and full
  // stop do not hide the match. The fourth sits at -20 dBFS, above the loop limit.
  EXPECT_EQ(run({{2000, 3000, "thank you", ""}, {3000, 4000, "Thank you.", ""}, {4000, 5000, "thank you", ""},
                 {10000, 11000, "thank you", ""}}),
            T{"thank you"});  // the loud one survives
  // Two in a row are not yet a loop; it takes three.
  EXPECT_EQ(run({{2000, 3000, "thank you", ""}, {3000, 4000, "Thank you.", ""}}), (T{"thank you", "Thank you."}));
  // Quiet and short is not enough either: the texts must repeat.
  EXPECT_EQ(run({{2000, 3000, "one", ""}, {3000, 4000, "two", ""}, {4000, 5000, "three", ""}}),
            (T{"one", "two", "three"}));
  // Four words break the run; silence-free loud audio never loops.
  EXPECT_EQ(run({{2000, 3000, "ok", ""}, {3000, 4000, "ok", ""}, {4000, 5000, "this has four words", ""},
                 {5000, 6000, "ok", ""}}),
            (T{"ok", "ok", "this has four words", "ok"}));
}

TEST(Levels, Measures) {
  std::vector<float> v(1601, 0.5f);
  // 1600 samples are 100 ms; the one left over adds nothing to the count.
  EXPECT_EQ(voiced_ms(v, -45.0f), 100);
  // A range that ends before it starts yields the floor of -120 dBFS.
  EXPECT_FLOAT_EQ(segment_rms_dbfs(v, 50, 10), -120.0f);
  // Times outside the buffer are cut to it, so this measures the whole signal: 20 * log10(0.5) is
  // -6.0206.
  EXPECT_NEAR(segment_rms_dbfs(v, -10, 1000000), -6.0206, 1e-3);
  auto [rms, active] = track_activity_report({});
  EXPECT_EQ(rms, -120.0f);
  EXPECT_EQ(active, 0.0f);
  std::vector<float> half(3200, 0.0f);
  std::fill(half.begin(), half.begin() + 1600, 0.1f);
  auto r2 = track_activity_report(half);
  // Half the samples at 0.1 give a mean square of 0.005, and 10 * log10(0.005) is -23.01. The
  // second value is a percentage, hence 50 and not 0.5.
  EXPECT_NEAR(r2.first, -23.01, 0.01);
  EXPECT_FLOAT_EQ(r2.second, 50.0f);
}

TEST(SysDeadSpans, FindsLongSilenceAfterSound) {
  // Builds total_s seconds of silence with sound at 0.1 in each [a, b) pair, both in whole
  // seconds.
  auto track = [](std::vector<std::pair<int, int>> loud, int total_s) {
    std::vector<float> v(static_cast<size_t>(total_s) * kSec, 0.0f);
    for (auto [a, b] : loud) std::fill(v.begin() + a * 16000, v.begin() + b * 16000, 0.1f);
    return v;
  };
  using S = DeadSpans;
  EXPECT_EQ(sys_audio_health::sys_dead_spans(track({{0, 10}, {200, 300}}, 300), 16000), (S{{10000, 200000}}));
  // 90 s of silence is too short to be called dead, while the 120 s at the end of the track
  // further down is enough.
  EXPECT_EQ(sys_audio_health::sys_dead_spans(track({{0, 10}, {100, 300}}, 300), 16000), S{});
  // Silence before the first sound is not a dead span, as the track has not yet been heard
  // working.
  EXPECT_EQ(sys_audio_health::sys_dead_spans(track({{150, 300}}, 300), 16000), S{});
  EXPECT_EQ(sys_audio_health::sys_dead_spans(track({}, 300), 16000), S{});
  EXPECT_EQ(sys_audio_health::sys_dead_spans(track({{0, 10}}, 130), 16000), (S{{10000, 130000}}));  // to the end
  EXPECT_EQ(sys_audio_health::sys_dead_spans(std::vector<float>(100, 0.1f), 16000), S{});
  // A sample rate of zero yields no spans.
  EXPECT_EQ(sys_audio_health::sys_dead_spans(std::vector<float>(100, 0.1f), 0), S{});
}

}  // namespace
}  // namespace tq::transcriber
