// Vision constraints on clustering and cluster splits.
#include "speakers/speaker_fusion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tq::speaker_fusion {
namespace {

using diarizer::SpeakerSegment;
using vision::VisionObservation;
using Observations = std::vector<VisionObservation>;
using Segs = std::vector<SpeakerSegment>;

// A highlighted tile read of each name at time t.
VisionObservation seen(int64_t t, std::initializer_list<const char*> names) {
  VisionObservation o{t, {}};
  for (const char* n : names) o.names.push_back({n, true, 0.8f, "ocr"});
  return o;
}

Observations at(const char* name, std::initializer_list<int64_t> times) {
  Observations out;
  for (int64_t t : times) out.push_back(seen(t, {name}));
  return out;
}

// Appends without sorting, so joined lists can run backwards in time and the functions under test
// must cope with that.
Observations operator+(Observations a, const Observations& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The variable is process-wide, so it is cleared before each test, in case the shell had set it,
// and again afterwards, so that it does not leak into the next one. Tests start with the switch
// off and call on() when needed.
class VisionSwitch : public testing::Test {
 protected:
  void SetUp() override { unsetenv("TARNQUILL_VISION_BIND"); }
  void TearDown() override { unsetenv("TARNQUILL_VISION_BIND"); }
  static void on() { setenv("TARNQUILL_VISION_BIND", "1", 1); }
};

TEST(NumberedLabel, Table) {
  struct Case {
    const char* label;
    bool want;
  } cases[] = {{"Speaker 12", true}, {"Speaker 1a", false}, {"Speaker ", false}, {"Speaker", false}, {"Mira", false}};
  for (const auto& c : cases) EXPECT_EQ(is_numbered_label(c.label), c.want) << c.label;
}

TEST(WindowPairs, OneNamePerWindow) {
  const std::vector<Window> windows = {{0, 1000}, {1000, 2000}, {2000, 3000}, {3000, 4000}, {4000, 5000}};
  Observations obs = {seen(500, {"Mira"}),
                      seen(1000, {"Jon"}),              // begin is inside
                      seen(2000, {"Mira"}), seen(2999, {"Mira"}),
                      seen(3200, {"Mira", "Jon"}),      // two names: no name for window 3
                      seen(4100, {"Agent 007"})};       // not a name: window 4 has none
  obs.push_back({4200, {{"Ana", false, 0.0f, "ocr"}}}); // not highlighted
  // The windows read Mira, Jon, Mira, none, none. Different names give the cannot-link pairs 0-1
  // and 1-2, equal names the must-link pair 0-2; a window without a single clear name appears in
  // no pair.
  WindowPairs want{{{0, 1}, {1, 2}}, {{0, 2}}};
  EXPECT_EQ(window_pairs(windows, obs), want);

  EXPECT_EQ(window_pairs({}, obs), WindowPairs{});
  EXPECT_EQ(window_pairs(windows, {}), WindowPairs{});
  EXPECT_EQ(window_pairs(windows, {{10, {{"Mira", false, 0.0f, "ocr"}}}}), WindowPairs{});
}

TEST_F(VisionSwitch, ConstraintsOnlyWithTheSwitchOn) {
  const std::vector<Window> windows = {{0, 1000}, {1000, 2000}};
  Observations obs = {seen(500, {"Mira"}), seen(1500, {"Jon"})};

  testing::internal::CaptureStderr();
  // With the switch off the pairs are computed and counted for the log but not returned; Mira
  // against Jon is the one cannot-link pair.
  EXPECT_EQ(constrain_windows(windows, obs), WindowPairs{});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[vision] would-constrain clustering: 1 cannot-link / 0 must-link window pairs (suppressed, flag off)\n");
  // The ungated pairs are still there for holding forced merges.
  EXPECT_EQ(window_pairs(windows, obs).cannot_link, (std::vector<WindowPair>{{0, 1}}));

  testing::internal::CaptureStderr();
  // With no pairs to suppress, nothing is logged.
  EXPECT_EQ(constrain_windows(windows, {}), WindowPairs{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  on();
  // The same process saw the switch off a moment ago, so the variable has to be read on each call,
  // not cached at first use.
  EXPECT_EQ(constrain_windows(windows, obs), window_pairs(windows, obs));
}

// Speaker 1 read Mira x5, Jon x3, Ana x1.
const Segs kMerged = {{"Speaker 1", 0, 4000},      {"Speaker 2", 4000, 8000},  {"Speaker 1", 8000, 12000},
                      {"Speaker 1", 12000, 16000}, {"Speaker 2", 16000, 17000}, {"Speaker 1", 17000, 20000}};
// Speaker 1 has nine reads, and the two names with at least two reads, Mira and Jon, hold 8 of
// them, which allows the split. The list is not in time order: the reads at 5000 and 6000 come
// last.
const Observations kMergedObs = at("Mira", {1000, 2000, 3000}) + at("Jon", {9000, 10000}) +
                                Observations{seen(13000, {"Mira"}), seen(14000, {"Jon"}), seen(15000, {"Ana"})} +
                                at("Mira", {18000}) + at("Ana", {5000, 6000});  // Ana also in Speaker 2

TEST_F(VisionSwitch, SplitsAClusterShowingTwoPeople) {
  on();
  // A Speaker 1 segment takes the supported name read most inside it. The one at 12000 has one
  // read each of Mira, Jon and Ana, so the tie keeps its number. Speaker 2 shows just Ana and is
  // not split.
  Segs want = {{"Mira", 0, 4000},       {"Speaker 2", 4000, 8000},  {"Jon", 8000, 12000},
               {"Speaker 1", 12000, 16000}, {"Speaker 2", 16000, 17000}, {"Mira", 17000, 20000}};
  EXPECT_EQ(split_clusters_by_vision(kMerged, kMergedObs), want);
}

// A numbered speaker is split when two names have at least two reads each there and the names so
// supported hold 60 % of its reads. Two names with 2 each among 8 reads make 50 %, not enough; 2 +
// 4 among 10 make exactly 60 %, enough.
TEST_F(VisionSwitch, SplitCases) {
  on();
  struct Case {
    const char* what;
    // Neighbouring segments with equal labels are joined even across a gap, up to the largest end:
    // 0-1000, 1000-3000 and 2000-2500 give 0-3000. The rows without numbered labels or without
    // highlighted reads come back unjoined.
    Segs segs;
    // A segment without a read inside looks from its midpoint: for 10000 to 11000 that is 10500,
    // so a read at 12000 is 1500 ms off and names it, while one at 12100 does not.
    Observations obs;
    // Where both speakers support Mira, Speaker 1 keeps her with 3 reads to 2, and the Speaker 2
    // segment that shows just Mira stays numbered.
    Segs want;
  } cases[] = {
      {"one supported name only: unchanged",
       {{"Speaker 1", 0, 4000}, {"Speaker 2", 4000, 5000}, {"Speaker 1", 5000, 9000}},
       at("Mira", {1000, 2000, 3000, 6000, 7000}) + at("Jon", {8000}),
       {{"Speaker 1", 0, 4000}, {"Speaker 2", 4000, 5000}, {"Speaker 1", 5000, 9000}}},
      {"supported names under 60 % of the readings: unchanged",
       {{"Speaker 1", 0, 10000}},
       at("Mira", {1, 2}) + at("Jon", {3, 4}) + at("A", {5}) + at("Bo", {6}) + at("Cy", {7}) + at("Di", {8}),
       {{"Speaker 1", 0, 10000}}},
      {"a name supported in two speakers goes to the one with more readings",
       {{"Speaker 1", 0, 1000}, {"Speaker 2", 1000, 2000}, {"Speaker 1", 2000, 3000}, {"Speaker 2", 3000, 4000},
        {"Speaker 1", 4000, 5000}},
       at("Mira", {100, 200, 2100}) + at("Jon", {4100, 4200}) + at("Mira", {1100, 1200}) +
           at("Ana", {3100, 3200}),
       {{"Mira", 0, 1000}, {"Speaker 2", 1000, 2000}, {"Mira", 2000, 3000}, {"Ana", 3000, 4000}, {"Jon", 4000, 5000}}},
      {"no reading inside: the nearest within 1.5 s of the midpoint, then joined",
       {{"Speaker 1", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Speaker 1", 3000, 5000}, {"Speaker 1", 10000, 11000},
        {"Speaker 1", 11700, 12000}},
       at("Mira", {500, 1500}) + at("Jon", {3500, 4000}) + at("Mira", {11700}),
       {{"Mira", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Jon", 3000, 5000}, {"Mira", 10000, 12000}}},
      {"nearest reading 1.6 s away: stays numbered",
       {{"Speaker 1", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Speaker 1", 3000, 5000}, {"Speaker 1", 10000, 11000},
        {"Speaker 1", 12100, 12400}},
       at("Mira", {500, 1500}) + at("Jon", {3500, 4000}) + at("Mira", {12100}),
       {{"Mira", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Jon", 3000, 5000}, {"Speaker 1", 10000, 11000},
        {"Mira", 12100, 12400}}},
      {"supported names at exactly 60 % of the readings: split",
       {{"Speaker 1", 0, 1000}, {"Speaker 1", 1000, 2000}},
       at("Mira", {100, 200}) + at("Jon", {1100, 1200, 1300, 1400}) + at("A", {300}) + at("Bo", {400}) +
           at("Cy", {1500}) + at("Di", {1600}),
       {{"Mira", 0, 1000}, {"Jon", 1000, 2000}}},
      {"nearest reading exactly 1.5 s away: named",
       {{"Speaker 1", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Speaker 1", 3000, 5000}, {"Speaker 1", 10000, 11000},
        {"Speaker 1", 12000, 12400}},
       at("Mira", {500, 1500}) + at("Jon", {3500, 4000}) + at("Mira", {12000}),
       {{"Mira", 0, 2000}, {"Speaker 2", 2000, 3000}, {"Jon", 3000, 5000}, {"Mira", 10000, 12400}}},
      {"joining runs even when nothing was renamed",
       {{"Speaker 1", 0, 1000}, {"Speaker 1", 1000, 3000}, {"Speaker 1", 2000, 2500}},
       at("Mira", {100, 200}) + at("Jon", {300}),
       {{"Speaker 1", 0, 3000}}},
      {"no numbered labels: unchanged",
       {{"Anna", 0, 1000}, {"Anna", 1000, 2000}},
       at("Mira", {100, 200}) + at("Jon", {1100, 1200}),
       {{"Anna", 0, 1000}, {"Anna", 1000, 2000}}},
      {"no readings: unchanged",
       {{"Speaker 1", 0, 1000}, {"Speaker 1", 1000, 2000}},
       {{100, {{"Mira", false, 0.0f, "ocr"}}}},
       {{"Speaker 1", 0, 1000}, {"Speaker 1", 1000, 2000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_clusters_by_vision(c.segs, c.obs), c.want) << c.what;
}

TEST_F(VisionSwitch, SwitchOffOnlyLogsTheSplit) {
  testing::internal::CaptureStderr();
  // Equality with kMerged also shows that nothing is joined with the switch off, since its
  // segments at 8000 and 12000 are adjacent and share a label.
  EXPECT_EQ(split_clusters_by_vision(kMerged, kMergedObs), kMerged);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vision] would-split cluster -> \"Mira\" (suppressed, flag off)\n"
            "[vision] would-split cluster -> \"Jon\" (suppressed, flag off)\n");
}

TEST(ResolvedNames, SkipsNumberedAndTrackLabels) {
  Segs segs = {{"Speaker 1", 0, 1}, {"Mira", 1, 2},   {"You", 2, 3},  {"Others", 3, 4}, {"Jon", 4, 5},
               {"Mira", 5, 6},      {"Speaker 12", 6, 7}, {"Unverified speaker", 7, 8}, {"You (echo?)", 8, 9},
               {"you", 9, 10}};
  // Names come in order of first appearance, once each. Track labels are matched with case, so
  // "You" is skipped but "you" counts as a name.
  EXPECT_EQ(resolved_names(segs), (std::vector<std::string>{"Mira", "Jon", "you"}));
  EXPECT_TRUE(resolved_names({}).empty());
}

}  // namespace
}  // namespace tq::speaker_fusion
