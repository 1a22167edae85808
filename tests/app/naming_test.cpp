// Speaker naming at the end of a recording: bars, one name per cluster, the switches, vision
// bindings and the spoken-name pass with its runner deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/commands/naming.hpp"
#include "app/services.hpp"
#include "app_fixture.hpp"
#include "audio/models.hpp"
#include "support/env_var.hpp"
#include "support/growing_tracks.hpp"
#include "util/fs.hpp"

namespace tq {
namespace {

using speaker_id::SpeakerSuggestion;
using speaker_id::SuggestionSource;
using transcriber::Segment;

using testing::EnvVar;

// Support defaults to 2 for tests where it plays no part; the tie-break tests pass it explicitly.
SpeakerSuggestion sug(std::string speaker, std::string name, float conf, SuggestionSource src, uint64_t support = 2) {
  SpeakerSuggestion s;
  s.speaker = std::move(speaker);
  s.name = std::move(name);
  s.confidence = conf;
  s.source = src;
  s.support = support;
  return s;
}

// Speaker 1 owns the first and third segments, so a rename that reaches only one of them shows up.
// There are three segments but only two distinct labels, which matters for the count in the
// missing-model test.
std::vector<Segment> two_speakers() {
  return {{0, 1000, "hello there", "Speaker 1"}, {1000, 2000, "hi", "Speaker 2"}, {2000, 3000, "again", "Speaker 1"}};
}

// Holds the returned count beside the suggestions and segments as the binder left them, since it
// marks and relabels both in place.
struct Bound {
  size_t n = 0;
  std::vector<SpeakerSuggestion> suggestions;
  std::vector<Segment> segments;
  std::string log;
};

// Each call starts from fresh segments, so one binding never affects the next. An empty
// corroborated list means that vision saw no names on the call.
Bound bind(std::vector<SpeakerSuggestion> s, std::vector<std::string> corroborated = {}, bool enabled = true) {
  Bound b;
  b.suggestions = std::move(s);
  b.segments = two_speakers();
  ::testing::internal::CaptureStderr();
  b.n = commands::auto_bind_suggestions(b.suggestions, b.segments, {}, enabled, corroborated);
  b.log = ::testing::internal::GetCapturedStderr();
  return b;
}

TEST(VoiceprintConfidence, SinglePrecisionMappingAndBar) {
  const std::pair<float, float> cases[] = {{0.45f, 0.5f}, {0.95f, 0.95f}, {1.0f, 0.95f}, {0.0f, 0.0f}, {0.3f, 0.32f}};
  for (auto [c, want] : cases) EXPECT_FLOAT_EQ(commands::voiceprint_confidence(c), want) << c;
  EXPECT_NEAR(commands::voiceprint_confidence(0.65f), 0.74f, 1e-6);
  // The bar is the next float above 0.68, so a "greater or equal" test against it still refuses
  // 0.68 itself. The literal below pins the same value in single precision; computing the bar in
  // double would move the boundary.
  EXPECT_EQ(commands::voiceprint_bar(), std::nextafter(0.68f, 1.0f));
  EXPECT_EQ(commands::voiceprint_bar(), 0.68000007f);
}

// Both bars are inclusive: a confidence equal to the bar binds, and the float just beneath it does
// not. The voiceprint bar is higher than the vision one, so the source decides which applies.
TEST(AutoBind, EachBarAtItsBoundAndOneStepBelow) {
  const float vp_bar = commands::voiceprint_bar();
  struct Case {
    float conf;
    SuggestionSource src;
    bool bound;
  };
  const Case cases[] = {
      {vp_bar, SuggestionSource::Voiceprint, true},
      {std::nextafter(vp_bar, 0.0f), SuggestionSource::Voiceprint, false},  // 0.68 itself
      {0.6f, SuggestionSource::Vlm, true},
      {0.59999996f, SuggestionSource::Vlm, false},
  };
  for (const auto& c : cases) {
    auto b = bind({sug("Speaker 1", "Ana", c.conf, c.src)});
    EXPECT_EQ(b.n, c.bound ? 1u : 0u) << c.conf;
    EXPECT_EQ(b.suggestions[0].auto_applied, c.bound);
    EXPECT_EQ(b.segments[0].label, c.bound ? "Ana" : "Speaker 1");
    // Whether bound or not, the two segments of Speaker 1 must carry the same label.
    EXPECT_EQ(b.segments[2].label, b.segments[0].label);
    if (!c.bound) { EXPECT_EQ(b.log, "") << "below a bar there is no line"; }
  }
}

// Names are compared without regard to case, so "Ana" and "ana" are one person and only one
// cluster may take the name. The winner's own spelling goes into the segments.
TEST(AutoBind, OneNameOneCluster) {
  // Equal confidences: the greater support wins; equal supports leave the earlier one.
  auto b = bind({sug("Speaker 1", "Ana", 0.7f, SuggestionSource::Vlm, 3), sug("Speaker 2", "ana", 0.7f, SuggestionSource::Vlm, 5)});
  EXPECT_EQ(b.n, 1u);
  EXPECT_EQ(b.segments[0].label, "Speaker 1");
  EXPECT_EQ(b.segments[1].label, "ana");
  // Both confidences print as 0.70 even though the line says "<", because the decision fell on
  // support, 3 against 5. The suggestion that came first is the one displaced here.
  EXPECT_NE(b.log.find("[autobind] Speaker 1 loses Ana to Speaker 2 (confidence 0.70 < 0.70) — abstains"),
            std::string::npos)
      << b.log;
  b = bind({sug("Speaker 1", "Ana", 0.7f, SuggestionSource::Vlm, 3), sug("Speaker 2", "ana", 0.7f, SuggestionSource::Vlm, 3)});
  EXPECT_EQ(b.segments[0].label, "Ana");
  EXPECT_EQ(b.segments[1].label, "Speaker 2");
  EXPECT_FALSE(b.suggestions[1].auto_applied);
  // With support also equal, the later suggestion gives way, and the log marks that case with "<="
  // instead of "<".
  EXPECT_NE(b.log.find("[autobind] Speaker 2 loses ana to Speaker 1 (confidence 0.70 <= 0.70) — abstains"),
            std::string::npos)
      << b.log;
}

// Covers three separate reasons to hold back a name that clears its bar: the screen showed other
// names, the switch is off, or the label or name does not fit the final segments.
TEST(AutoBind, CorroborationSwitchAndLabelRules) {
  const auto vp = [] { return sug("Speaker 1", "Ana Lind", 0.9f, SuggestionSource::Voiceprint); };
  // No vision names on the call: the gate is open.
  EXPECT_EQ(bind({vp()}).n, 1u);
  // A first name on screen is enough to support the full name "Ana Lind"; an exact match is not
  // needed.
  auto b = bind({vp()}, {"Ana"});
  EXPECT_EQ(b.n, 1u) << "a name the screen showed corroborates";
  // Once vision has seen some name, a voiceprint name that matches none is refused even at 0.90.
  // With an empty list the same suggestion binds, as the first check shows.
  b = bind({vp()}, {"Bo Berg"});
  EXPECT_EQ(b.n, 0u);
  EXPECT_NE(b.log.find("[autobind] REJECTED Speaker 1 -> Ana Lind (voiceprint confidence=0.90, but the VLM saw 1 "
                       "name(s) on this call and none of them is Ana Lind) — stays a suggestion"),
            std::string::npos)
      << b.log;

  struct Switch {
    const char* value;
    bool on;
  };
  // The value is trimmed and its case ignored, so " OFF " switches binding off. An unrecognised
  // word such as "disabled" leaves it on, as does an unset variable.
  for (const Switch& s : {Switch{" OFF ", false}, Switch{"disabled", true}, Switch{nullptr, true}}) {
    // The variable has to be in place before auto_bind_enabled() reads it on the next line.
    EnvVar env("TARNQUILL_AUTO_NAME", s.value);
    b = bind({vp()}, {}, speaker_id::auto_bind_enabled());
    EXPECT_EQ(b.n, s.on ? 1u : 0u) << (s.value ? s.value : "unset");
    if (!s.on) {
      EXPECT_NE(b.log.find("[autobind] SUPPRESSED Speaker 1 -> Ana Lind (confidence=0.90, TARNQUILL_AUTO_NAME=off) — "
                           "kept as suggestion"),
                std::string::npos)
          << b.log;
    }
  }

  // "Others" is also absent from the segments, yet its log line says "already resolved", so the
  // check for a numbered label comes before the check for presence. The third suggestion fails on
  // its name: "speaker 1" equals an existing label once case is ignored, and binding it would
  // merge two clusters.
  b = bind({sug("Speaker 7", "Ana", 0.9f, SuggestionSource::Vlm), sug("Others", "Bo", 0.9f, SuggestionSource::Vlm),
            sug("Speaker 2", "speaker 1", 0.9f, SuggestionSource::Vlm)});
  EXPECT_EQ(b.n, 0u);
  EXPECT_NE(b.log.find("[autobind] skip Speaker 7 -> Ana (label absent from final segments)"), std::string::npos);
  EXPECT_NE(b.log.find("[autobind] skip Others -> Bo (label already resolved)"), std::string::npos);
  EXPECT_NE(b.log.find("[autobind] skip Speaker 2 -> speaker 1 (name already a resolved label — one person, one "
                       "cluster)"),
            std::string::npos)
      << b.log;
}

TEST(VisionBindings, SwitchPlausibilityAndLabelsThatAreNotNumbered) {
  // One row per outcome: a good name, a label that is not numbered, a binding with no name, a name
  // made of digits, and a name that is already resolved. Only the first may change a turn.
  const std::vector<speaker_id::VisionBinding> bindings = {
      {"Speaker 1", "Ana Lind", 4, 0.8f}, {"Others", "Bo Berg", 4, 0.8f}, {"Speaker 2", std::nullopt, 0, 0},
      {"Speaker 3", "1234", 2, 0.9f}, {"Speaker 4", "Cy", 2, 0.9f}};
  // Built anew for each case because applying the bindings rewrites the speaker labels in place.
  auto turns = [] {
    return std::vector<diarizer::SpeakerSegment>{
        {"Speaker 1", 0, 10}, {"Others", 10, 20}, {"Speaker 3", 20, 30}, {"Speaker 4", 30, 40}};
  };
  struct Case {
    const char* value;
    bool on;
  };
  // Unlike automatic naming, this switch is off when the variable is unset and has to be turned
  // on; "Yes" shows that case does not matter.
  for (const Case& c : {Case{"Yes", true}, Case{nullptr, false}}) {
    EnvVar env("TARNQUILL_VISION_BIND", c.value);
    auto t = turns();
    ::testing::internal::CaptureStderr();
    commands::apply_vision_bindings(t, bindings, {"Cy"}, speaker_id::vision_bind_enabled());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Labels that are not numbered are passed over without a log line, in both switch positions.
    EXPECT_EQ(log.find("Others"), std::string::npos) << log;
    EXPECT_EQ(log.find("Cy"), std::string::npos) << "an already resolved name is skipped silently";
    EXPECT_EQ(t[1].speaker, "Others");
    if (c.on) {
      EXPECT_EQ(t[0].speaker, "Ana Lind");
      EXPECT_NE(log.find("[vision] bound Speaker 1 -> \"Ana Lind\" (confidence=0.80, support=4)"), std::string::npos);
      EXPECT_EQ(t[2].speaker, "Speaker 3");
      EXPECT_NE(log.find("[vision] REJECTED implausible name \"1234\" for Speaker 3 (plausibility gate)"),
                std::string::npos)
          << log;
    } else {
      // With the switch off the pass still evaluates the binding and logs what it would have done,
      // but the turn keeps its label.
      EXPECT_EQ(t[0].speaker, "Speaker 1");
      EXPECT_NE(log.find("[vision] would-bind Speaker 1 -> \"Ana Lind\" (suppressed, flag off)"), std::string::npos);
      EXPECT_EQ(log.find("[vision] bound"), std::string::npos);
    }
  }
}

// The voiceprint name "Dee" takes the place of the vision name "Cy" for the same label, so there
// is still one suggestion per speaker. "ANA" is dropped because a segment is already labelled
// "Ana", and Speaker 5 because no segment carries that label.
TEST(SuggestionMerge, VoiceprintReplacesAndResolvedNamesDrop) {
  auto segs = two_speakers();
  segs.push_back({3000, 4000, "x", "Ana"});
  std::vector<SpeakerSuggestion> s = {sug("Speaker 1", "Cy", 0.7f, SuggestionSource::Vlm)};
  ::testing::internal::CaptureStderr();
  commands::merge_voiceprint_suggestions(s,
                                         {sug("Speaker 1", "Dee", 0.8f, SuggestionSource::Voiceprint),
                                          sug("Speaker 2", "ANA", 0.8f, SuggestionSource::Voiceprint),
                                          sug("Speaker 5", "Eve", 0.8f, SuggestionSource::Voiceprint)},
                                         segs);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "Dee");
  EXPECT_NE(log.find("[voiceprint] suggestion ANA for Speaker 2 dropped (name already a resolved label)"), std::string::npos);
  EXPECT_NE(log.find("[voiceprint] suggestion for Speaker 5 dropped (label renamed before render)"), std::string::npos);
}

// The spoken-name pass over a model file in the cache and a stand-in runner.
struct SpokenNames : ::testing::Test {
  test::TempHome home;
  app::Services services;
  // The file only has to be found under the expected cache name. Its 4096 filler bytes are never
  // loaded as a model, because each test supplies the runner as a lambda.
  void cache_llm() {
    auto p = models::cache_path(home.data(), "Llama-3.2-3B-Instruct-Q4_K_M.gguf");
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file_atomic(p, std::string(4096, 'g')).ok());
  }
  // Hands the log back through a pointer so the hints can be the return value; each call
  // overwrites the previous text.
  std::vector<speaker_id::NameHint> run(const std::vector<Segment>& segs, std::string* log) {
    ::testing::internal::CaptureStderr();
    auto hints = commands::llm_relabel_spoken_names(services, segs, std::nullopt, std::nullopt);
    *log = ::testing::internal::GetCapturedStderr();
    return hints;
  }
};

TEST_F(SpokenNames, HintsFromTheRunnerAndNoRunWithoutCause) {
  cache_llm();
  int runs = 0;
  // Captures by reference, which works because the test body outlives the pass. The counter later
  // proves that a second pass never reached the runner.
  services.llm = [&](const app::LlmRequest& r) -> Result<std::string> {
    ++runs;
    EXPECT_EQ(r.template_name, "Llama3");
    EXPECT_EQ(r.max_ctx, 16384u);
    // The deadline in the request comes from the services setting, so changing that setting is
    // enough to change how long a runner may take.
    EXPECT_EQ(r.deadline_ms, services.speaker_names_timeout_ms);
    // The evidence is a phrase that does occur in Speaker 1's own segment, and the resulting hint
    // is classed as a self-introduction.
    return std::string(R"([{"label":"Speaker 1","name":"Ilsa Brand","evidence":"I'm Ilsa Brand","confidence":0.9}])");
  };
  std::vector<Segment> segs = {{0, 1000, "Hi, I'm Ilsa Brand.", "Speaker 1"}, {1000, 2000, "Welcome.", "Speaker 2"}};
  const auto before = segs;
  std::string log;
  auto hints = run(segs, &log);
  EXPECT_EQ(segs, before);
  ASSERT_EQ(hints.size(), 1u) << log;
  EXPECT_EQ(hints[0].speaker, "Speaker 1");
  EXPECT_EQ(hints[0].name, "Ilsa Brand");
  EXPECT_EQ(hints[0].source, speaker_id::HintSource::SelfIntroduction);
  EXPECT_NE(log.find("[speaker-names] reader running: model=\"Llama-3.2-3B-Instruct-Q4_K_M.gguf\" template=Llama3 "
                     "max_ctx=16384"),
            std::string::npos)
      << log;

  // "Ana" and "You" are both resolved labels, so there is nothing to name and the pass returns
  // before the runner, although a model is cached.
  hints = run({{0, 1000, "Hi.", "Ana"}, {1000, 2000, "Yo.", "You"}}, &log);
  EXPECT_TRUE(hints.empty());
  EXPECT_EQ(runs, 1) << "no \"Speaker N\" label: the runner never runs";
  EXPECT_NE(log.find("[speaker-names] skip: no unresolved \"Speaker N\" labels among 2 segments"), std::string::npos);
}

// cache_llm() is deliberately not called, so the pass must give up before it reaches the runner.
TEST_F(SpokenNames, NoModelOnDisk) {
  services.llm = [](const app::LlmRequest&) -> Result<std::string> {
    ADD_FAILURE() << "no model, no run";
    return std::string("[]");
  };
  std::string log;
  EXPECT_TRUE(run(two_speakers(), &log).empty());
  // The 3 counts segments with an unresolved label, not speakers: two_speakers() has three such
  // segments from two speakers.
  EXPECT_NE(log.find("[speaker-names] skip: resolve_ondisk_llm returned None (no valid BYO/custom GGUF and no "
                     "catalog LLM cached on disk) — 3 unresolved labels left un-named"),
            std::string::npos)
      << log;
}

TEST_F(SpokenNames, ARunnerThatNeverAnswersIsEndedAtTheDeadline) {
  cache_llm();
  services.speaker_names_timeout_ms = 300;
  // Shared ownership keeps both flags alive for the runner's thread, which may still be running
  // when the pass has returned. The deadline starts at -1 so that a runner that was never called,
  // or got no deadline, cannot pass for 300.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto deadline = std::make_shared<std::atomic<int64_t>>(-1);
  // Stands for a runner process that never writes: killed at its deadline, the run fails.
  services.llm = [ended, deadline](const app::LlmRequest& r) -> Result<std::string> {
    deadline->store(r.deadline_ms.value_or(-1));
    // Sleeps for exactly the deadline it was given. If none were passed it would sleep for 60
    // seconds, and the wait for it to end would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(r.deadline_ms.value_or(60'000)));
    ended->store(true);
    return make_error("language-model runner killed after {} ms", *r.deadline_ms);
  };
  std::string log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(two_speakers(), &log).empty());
  // A loose bound: the pass should take about 300 ms, and 5 seconds leaves room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(deadline->load(), 300);
  // Polls for up to 5 seconds instead of checking once, because the pass may return slightly
  // before the runner's thread sets the flag.
  EXPECT_TRUE(testing::eventually([&] { return ended->load(); }, 5.0)) << "the waiting thread ends";
}

}  // namespace
}  // namespace tq
