// Binding of on-screen and roster names to diarized speakers.
#include <gtest/gtest.h>

#include <cmath>

#include "speakers/speaker_id.hpp"

namespace tq::speaker_id {
namespace {

using vision::NameObservation;
using vision::VisionObservation;

// The source matters: suggest_names_from_vlm counts highlighted vlm reads and ignores ocr ones,
// while bind_names takes both.
NameObservation hl(std::string text, std::string source = "vlm") { return {std::move(text), true, 1.0f, std::move(source)}; }
NameObservation plain(std::string text, std::string source = "ocr") { return {std::move(text), false, 0.0f, std::move(source)}; }

// One highlighted vlm read of `name` at each time.
Observations reads(const std::string& name, std::initializer_list<int64_t> times) {
  Observations out;
  for (int64_t t : times) out.push_back({t, {hl(name)}});
  return out;
}

Observations operator+(Observations a, const Observations& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Three factors are multiplied: one grows with the reads after the first, one reaches its full
// value at a span of 15000 ms, and one is the share squared. Five reads give 1 - exp(-1.6) =
// 0.798; a span of 7500 ms halves that to 0.399, and a share of 0.5 quarters it to 0.200. A
// negative span counts as 0.
TEST(VlmConfidence, Formula) {
  struct Case {
    uint64_t n;
    int64_t span;
    float share, want;
  } cases[] = {
      {0, 20000, 1.0f, 0.0f},
      {1, 20000, 1.0f, 0.0f},                                    // a single read is worth nothing
      {5, 20000, 1.0f, 1.0f - std::exp(-1.6f)},                  // about 0.80
      {5, 7500, 1.0f, (1.0f - std::exp(-1.6f)) * 0.5f},          // half the full span
      {5, 20000, 0.5f, (1.0f - std::exp(-1.6f)) * 0.25f},        // share squared
      {5, 20000, 1.5f, 1.0f - std::exp(-1.6f)},                  // share clamped
      {5, -100, 1.0f, 0.0f},
      {100, 60000, 1.0f, 0.99f},                                 // capped
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(vlm_confidence(c.n, c.span, c.share), c.want) << c.n << " " << c.span;
  EXPECT_NEAR(vlm_confidence(5, 20000, 1.0f), 0.80f, 0.005f);
}

TEST(NearestTurn, ContainmentThenDistanceWithin2s) {
  // The gap between the turns puts 3000 exactly 2000 ms from both; at 3001 Speaker 2 is nearer, by
  // 1999 to 2001. The limit itself is included: 8000 and -2000 still bind, 8001 and -2001 do not.
  std::vector<Turn> turns = {{"Speaker 1", 0, 1000}, {"Speaker 2", 5000, 6000}};
  struct Case {
    int64_t t;
    std::optional<std::string> want;
  } cases[] = {
      {500, "Speaker 1"},  {1000, "Speaker 1"},  // end is outside, distance 0
      {3000, "Speaker 1"},                       // 2000 from both: first wins
      {3001, "Speaker 2"}, {8000, "Speaker 2"},  {8001, std::nullopt}, {-2000, "Speaker 1"}, {-2001, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = nearest_turn(turns, c.t);
    EXPECT_EQ(got ? std::optional<std::string>(got->speaker) : std::nullopt, c.want) << c.t;
  }
  EXPECT_FALSE(nearest_turn({}, 0));
}

TEST(BindNames, SharesOwnershipAndBars) {
  // Anna is a label that already has a name. bind_names still reports and binds it, whereas
  // suggest_names_from_vlm and below_bar_vlm_hints pass over named clusters.
  const std::vector<Turn> turns = {{"Speaker 1", 0, 10000}, {"Speaker 2", 10000, 20000}, {"Anna", 20000, 30000}};
  auto labels_of = [](const std::vector<VisionBinding>& b) {
    std::vector<std::string> out;
    for (const auto& x : b) out.push_back(x.speaker + "=" + x.name.value_or("-"));
    return out;
  };
  using V = std::vector<std::string>;

  // Without observations every label (named ones too) gets an empty binding.
  EXPECT_EQ(labels_of(bind_names(turns, {})), (V{"Speaker 1=-", "Speaker 2=-", "Anna=-"}));
  EXPECT_TRUE(bind_names({}, reads("Mira", {1})).empty());

  // 3 + 3: share 0.5, no name.
  EXPECT_EQ(labels_of(bind_names(turns, reads("Mira", {1, 2, 3}) + reads("Jon", {4, 5, 6}))),
            (V{"Speaker 1=-", "Speaker 2=-", "Anna=-"}));

  // 3 + 2: share exactly 0.6 binds.
  EXPECT_EQ(labels_of(bind_names(turns, reads("Mira", {1, 2, 3}) + reads("Jon", {4, 5}))),
            (V{"Speaker 1=Mira", "Speaker 2=-", "Anna=-"}));

  // Support 1 never binds; any source counts; unhighlighted, implausible and uncontained
  // reads do not.
  Observations obs = reads("Mira", {1, 2, 3}) + reads("Jon", {4, 5}) + reads("Ana", {25000});
  obs.push_back({6, {hl("Mira", "ocr")}});
  obs.push_back({7, {plain("Jon"), hl("Agent 007")}});
  obs.push_back({40000, {hl("Jon")}});
  auto b = bind_names(turns, obs);
  // Ana holds the whole share of Anna's turn, but with a single read, so the label stays empty.
  EXPECT_EQ(labels_of(b), (V{"Speaker 1=Mira", "Speaker 2=-", "Anna=-"}));
  EXPECT_EQ(b[0].support, 4u);
  // Mira's three vlm reads and one ocr read stand against Jon's two: 4 / 6 = 0.667, above the 0.6
  // bar. The read at 40000 lies outside all the turns and does not enter the total.
  EXPECT_FLOAT_EQ(b[0].confidence, 4.0f / 6.0f);
  EXPECT_EQ(b[1].support, 0u);
  EXPECT_EQ(b[1].confidence, 0.0f);

  // Same best name in two labels.
  struct Case {
    // A name goes to one label at most. Shares are compared first, then the number of reads, then
    // the order of the labels: with Jon read once, Speaker 1 has Mira at 3/4 and loses her to
    // Speaker 2 at 2/2, despite having more reads.
    Observations obs;
    V want;
  } cases[] = {
      // equal shares (1.0): more reads wins
      {reads("Mira", {1, 2}) + reads("Mira", {11000, 12000, 13000}), {"Speaker 1=-", "Speaker 2=Mira", "Anna=-"}},
      // equal shares and reads: the first keeps it
      {reads("Mira", {1, 2}) + reads("Mira", {11000, 12000}), {"Speaker 1=Mira", "Speaker 2=-", "Anna=-"}},
      // a higher share takes it over even with fewer reads
      {reads("Mira", {1, 2, 3}) + reads("Jon", {4}) + reads("Mira", {11000, 12000}),
       {"Speaker 1=-", "Speaker 2=Mira", "Anna=-"}},
      // a higher share but below the bar still takes the name away
      {reads("Mira", {1, 2, 3, 4}) + reads("Jon", {5, 6, 7}) + reads("Mira", {11000}),
       {"Speaker 1=-", "Speaker 2=-", "Anna=-"}},
      // ties between names of one label go to the one that sorts first
      {reads("Zed", {1, 2}) + reads("Abe", {3, 4}) + reads("Abe", {21000, 22000, 23000}),
       {"Speaker 1=-", "Speaker 2=-", "Anna=Abe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels_of(bind_names(turns, c.obs)), c.want);
}

TEST(SuggestNamesFromVlm, BarsMajorityAndOneClusterPerName) {
  const std::vector<Turn> turns = {
      {"Speaker 1", 0, 30000}, {"Speaker 2", 30000, 60000}, {"Anna", 60000, 90000}, {"Speaker 3", 100000, 101000}};
  struct Case {
    const char* what;
    Observations obs;
    // A suggestion needs at least 5000 ms between the first and last read of the name, which rules
    // out a single read, and a sufficient share: 3 of 5 is enough, 2 of 4 is not. When two
    // clusters want one name, the one with more reads gets it.
    std::vector<std::pair<std::string, std::string>> want;  // (speaker, name)
  } cases[] = {
      {"five reads over 20 s", reads("Mira", {1000, 6000, 11000, 16000, 21000}), {{"Speaker 1", "Mira"}}},
      {"4.9 s span stays below the bar", reads("Mira", {1000, 5900}), {}},
      {"exactly 5 s", reads("Mira", {1000, 6000}), {{"Speaker 1", "Mira"}}},
      {"single read", reads("Mira", {1000}), {}},
      {"share 0.6 suggests", reads("Mira", {1000, 6000, 9000}) + reads("Jon", {2000, 3000}), {{"Speaker 1", "Mira"}}},
      {"no majority", reads("Mira", {1000, 6000}) + reads("Jon", {2000, 3000}), {}},
      {"reads in a named cluster are dropped", reads("Mira", {61000, 80000}), {}},
      {"more reads wins the name",
       reads("Mira", {1000, 7000}) + reads("Mira", {31000, 37000, 40000}),
       {{"Speaker 2", "Mira"}}},
      {"equal reads: the first cluster keeps it", reads("Mira", {1000, 7000}) + reads("Mira", {31000, 37000}),
       {{"Speaker 1", "Mira"}}},
      {"two names, two clusters", reads("Mira", {1000, 7000}) + reads("Jon", {31000, 37000}),
       {{"Speaker 1", "Mira"}, {"Speaker 2", "Jon"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : suggest_names_from_vlm(turns, c.obs)) got.emplace_back(s.speaker, s.name);
    EXPECT_EQ(got, c.want) << c.what;
  }

  // Shares and confidences print with two decimals.
  testing::internal::CaptureStderr();
  (void)suggest_names_from_vlm(turns, reads("Mira", {1000, 6000, 9000}) + reads("Jon", {2000, 3000}));
  (void)suggest_names_from_vlm(turns, reads("Mira", {1000, 6000}) + reads("Jon", {2000}) + reads("Bo", {3000}));
  // The first call gives Mira 3 of 5 reads from 1000 to 9000, hence span 8000 and share 0.60. The
  // second gives her 2 of 4, so 0.50 and no suggestion.
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("span=8000ms share=0.60 confidence=0."), std::string::npos) << logged;
  EXPECT_NE(logged.find("share=0.50 -> no-majority"), std::string::npos) << logged;

  auto s = suggest_names_from_vlm(turns, reads("Mira", {1000, 6000, 11000, 16000, 21000}));
  ASSERT_EQ(s.size(), 1u);
  // Comparing with vlm_confidence pins the inputs used: 5 reads, 21000 - 1000 = 20000 ms, share
  // 1.0.
  EXPECT_EQ(s[0], (SpeakerSuggestion{"Speaker 1", "Mira", std::nullopt, 5, vlm_confidence(5, 20000, 1.0f),
                                     SuggestionSource::Vlm, false}));

  // Only highlighted vlm names count; ocr ones and plain tiles do not.
  Observations mixed;
  // Each tile misses one of the two conditions: Mira is highlighted but ocr, Jon is vlm but not
  // highlighted.
  for (int64_t t : {1000, 6000, 11000}) mixed.push_back({t, {hl("Mira", "ocr"), plain("Jon", "vlm")}});
  EXPECT_TRUE(suggest_names_from_vlm(turns, mixed).empty());
  EXPECT_TRUE(suggest_names_from_vlm({{"Anna", 0, 1000}}, reads("Mira", {0, 100})).empty());
  EXPECT_TRUE(suggest_names_from_vlm({}, reads("Mira", {0, 100})).empty());
}

TEST(SuggestNamesFromVlm, TwoSecondToleranceAndOrderOfReads) {
  const std::vector<Turn> turns = {{"Speaker 1", 0, 1000}};
  // Observations out of time order: the span is taken after sorting by time.
  Observations obs = reads("Mira", {3000, -2000});
  // Both reads lie exactly 2000 ms outside the turn and bind. Their span is 3000 - (-2000) = 5000
  // ms, just at the bar; taken in list order it would be -5000 and nothing would be suggested.
  auto s = suggest_names_from_vlm(turns, obs);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].support, 2u);
  // 2,001 ms after the turn's end the read binds to nothing.
  s = suggest_names_from_vlm(turns, obs + reads("Mira", {3001}));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].support, 2u);

  testing::internal::CaptureStderr();
  suggest_names_from_vlm({{"Speaker 1", 0, 1000}, {"Anna", 1000, 2000}},
                         {{1500, {hl("Mira")}}, {9000, {hl("Jon")}}, {500, {hl("007")}}});
  std::string err = testing::internal::GetCapturedStderr();
  // All three reads are counted, but the tally leaves out the implausible 007 and is sorted by
  // name.
  EXPECT_NE(err.find("[suggest] reads=3 names={\"Jon\": 1, \"Mira\": 1} (segments=2)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[suggest] read t=0s name=\"007\" -> implausible (dropped)\n"), std::string::npos) << err;
  // Seconds are cut, not rounded: 1500 ms prints as 1s. The read falls in Anna's turn, which needs
  // no suggestion.
  EXPECT_NE(err.find("[suggest] read t=1s name=\"Mira\" -> resolved-cluster Anna (dropped)\n"), std::string::npos);
  EXPECT_NE(err.find("[suggest] read t=9s name=\"Jon\" -> no-cluster-overlap (dropped)\n"), std::string::npos);
  EXPECT_NE(err.find("[suggest] cluster=Speaker 1 -> no VLM reads bound\n"), std::string::npos);
}

TEST(BelowBarVlmHints, TopThreePerClusterSkippingSuggestedNames) {
  const std::vector<Turn> turns = {{"Speaker 1", 0, 10000}, {"Anna", 10000, 20000}, {"Speaker 2", 20000, 30000}};
  Observations obs = reads("Mira", {1, 2, 3}) + reads("Jon", {4}) + reads("Ada", {5}) + reads("Bo", {6, 7}) +
                     reads("Cy", {8}) + reads("Eve", {11000, 12000}) + reads("Ula", {21000});
  obs.push_back({22000, {hl("Ula", "ocr"), plain("Ula", "vlm")}});
  std::vector<SpeakerSuggestion> sugg = {{"Speaker 1", "MIRA", std::nullopt, 3, 0.5f, SuggestionSource::Vlm, false}};
  std::vector<std::tuple<std::string, std::string, uint64_t>> got;
  for (const auto& h : below_bar_vlm_hints(turns, obs, sugg)) {
    EXPECT_EQ(h.source, HintSource::Screen);
    got.emplace_back(h.speaker, h.name, h.support);
  }
  // MIRA matches Mira without regard to case, so she drops out and takes up none of the three
  // places. Bo leads with 2 reads; Ada, Cy and Jon tie at 1 and go by name, so Jon is cut. Anna's
  // cluster gives no hints.
  decltype(got) want = {{"Speaker 1", "Bo", 2}, {"Speaker 1", "Ada", 1}, {"Speaker 1", "Cy", 1}, {"Speaker 2", "Ula", 1}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(below_bar_vlm_hints({}, obs, {}).empty());
  EXPECT_TRUE(below_bar_vlm_hints(turns, {}, {}).empty());
}

TEST(VlmCorroboratedNames, HighlightedThenRosterDeduplicated) {
  Observations obs = {{1, {hl("Mira Olbeck", "ocr"), plain("Jon Varga"), hl("Weekly Sync")}},
                      {2, {hl("MIRA OLBECK"), hl("Ana (Guest)")}}};
  std::vector<std::string> roster = {"mira olbeck", "Jon Varga", "Mute"};
  // The spelling seen first is kept, so the later MIRA OLBECK and mira olbeck add nothing.
  // "(Guest)" is stripped from Ana. Jon is not highlighted and enters through the roster, hence
  // last; Weekly Sync and Mute do not pass as names.
  EXPECT_EQ(vlm_corroborated_names(obs, roster), (std::vector<std::string>{"Mira Olbeck", "Ana", "Jon Varga"}));
  EXPECT_TRUE(vlm_corroborated_names({}, {}).empty());
}

// A tile count is stable if it occurs in at least 3 looks and in 5 % of them. The base is the
// largest stable count, or the raw maximum if none is stable. The pool of roster and supported
// screen names can raise the base, unless it exceeds three times the base. A base of 1 gives no
// cap.
TEST(ObservedPeopleBound, StableFrameMaxAndNamePool) {
  auto frames = [](size_t count, size_t names) {
    Observations out;
    for (size_t i = 0; i < count; ++i) {
      // Times restart at 0 in each batch, so joined batches repeat them; looks are counted by
      // observation, not by distinct time.
      VisionObservation o{static_cast<int64_t>(i), {}};
      for (size_t k = 0; k < names; ++k) o.names.push_back(plain("Tile", "other"));
      out.push_back(o);
    }
    return out;
  };
  auto roster_of = [](size_t n) {
    // Holds eight names, so n must not exceed 8 or the end pointer would run past the array.
    const char* names[] = {"Ada Lind", "Bo Varga", "Cy Olbeck", "Di Moreau", "Eve Strand", "Fa Berg", "Gus Holm", "Hal Ekman"};
    return std::vector<std::string>(names, names + n);
  };

  // 100 looks: a count must occur in 5 of them to be stable; 4 looks of 5 tiles are not enough.
  Observations hundred = frames(96, 2) + frames(4, 5);
  EXPECT_EQ(observed_people_bound(hundred, roster_of(8)), 2u);  // 8 > 3 x 2: pool polluted
  // 6 is exactly 3 x 2 and not over it, so the pool still counts.
  EXPECT_EQ(observed_people_bound(hundred, roster_of(6)), 6u);
  EXPECT_EQ(observed_people_bound(hundred, {}), 2u);
  EXPECT_EQ(observed_people_bound(frames(95, 2) + frames(5, 5), {}), 5u);

  // No count occurs 3 times: the raw maximum. Three looks are enough, two are not.
  EXPECT_EQ(observed_people_bound(frames(1, 4) + frames(1, 2), {}), 4u);
  EXPECT_EQ(observed_people_bound(frames(1, 4) + frames(3, 2), {}), 2u);
  EXPECT_EQ(observed_people_bound(frames(1, 4) + frames(2, 2), {}), 4u);

  // Single-tile views and nothing at all: no cap.
  EXPECT_EQ(observed_people_bound(frames(10, 1), roster_of(3)), std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(observed_people_bound({}, {}), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // ocr names count once seen in two looks; vlm names at once; implausible ones never.
  Observations named = frames(3, 2);
  named[0].names = {plain("Ada Lind", "ocr"), plain("Bo Varga", "vlm")};
  named[1].names = {plain("ada lind", "ocr"), plain("Cy Olbeck", "ocr")};
  named[2].names = {plain("Weekly Sync", "vlm"), hl("Di Moreau", "ocr")};
  named.push_back({9, {plain("x", "vlm"), plain("Eve Strand", "ocr"), plain("Fa Berg", "vlm")}});
  // stable 2 (three looks of two); supported: ada lind, bo varga, fa berg
  EXPECT_EQ(observed_people_bound(named, {}), 3u);
}

TEST(RosterMatch, Table) {
  const std::vector<std::string> roster = {"Maren Olbeck", "Jon Varga", "Ana de Souza", "Lea Berg", "Tom Berg"};
  using K = RosterMatch::Kind;
  struct Case {
    std::string name;
    // The second field is filled in for Corrected; Exact and NoMatch leave it empty, so an exact
    // match supplies no replacement text.
    RosterMatch want;
  } cases[] = {
      {"maren olbeck", {K::Exact, ""}},
      {"  Mar\u00E9n Olbeck ", {K::Exact, ""}},       // accent folded, surrounding space trimmed
      {"Maryn Olbeck", {K::Corrected, "Maren Olbeck"}},
      {"Mrn Olbeck", {K::Corrected, "Maren Olbeck"}},  // distance 2
      {"Mar Olbeck", {K::Corrected, "Maren Olbeck"}},  // prefix
      {"Xavier Olbeck", {K::NoMatch, ""}},
      {"Olbeck", {K::NoMatch, ""}},
      {"Leo Berg", {K::NoMatch, ""}},                  // two Bergs: no single candidate
      {"Jon  Varga", {K::Corrected, "Jon Varga"}},     // inner spacing differs: not exact
      {"Ana Souza", {K::Corrected, "Ana de Souza"}},
  };
  // In the corrected rows the surname agrees and the first name is equal or close: Maryn is one
  // edit from Maren, Mrn two. Xavier is too far off, Olbeck alone has no first name, and Berg fits
  // both Lea and Tom.
  for (const auto& c : cases) EXPECT_EQ(roster_match(c.name, roster), c.want) << c.name;
  EXPECT_EQ(roster_match("Maren Olbeck", {}).kind, K::NoMatch);
}

TEST(ApplyRosterCorrections, ReplacesAndCounts) {
  std::vector<SpeakerSuggestion> s = {{"Speaker 1", "Maryn Olbeck", std::nullopt, 3, 0.5f, SuggestionSource::Vlm, false},
                                      {"Speaker 2", "Jon Varga", std::nullopt, 3, 0.5f, SuggestionSource::Vlm, false},
                                      {"Speaker 3", "Zed", std::nullopt, 3, 0.5f, SuggestionSource::Vlm, false}};
  testing::internal::CaptureStderr();
  // The result counts replacements: Maryn is one, while the exact Jon Varga is logged but not
  // counted, and Zed, with no match, keeps his name.
  EXPECT_EQ(apply_roster_corrections(s, {"Maren Olbeck", "Jon Varga"}), 1u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s[0].name, "Maren Olbeck");
  EXPECT_EQ(s[1].name, "Jon Varga");
  EXPECT_EQ(s[2].name, "Zed");
  EXPECT_NE(err.find("[roster] corrected \"Maryn Olbeck\" -> \"Maren Olbeck\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[roster] corroborated Speaker 2 -> \"Jon Varga\" (exact roster match)\n"), std::string::npos);
  EXPECT_EQ(apply_roster_corrections(s, {}), 0u);
}

}  // namespace
}  // namespace tq::speaker_id
