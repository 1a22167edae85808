/*
 * Checks how diarized voice clusters are matched to stored speaker profiles, and how the owner's
 * own profile is updated from meeting to meeting. The matching tests build short vectors with
 * known cosines, pass them through match_voiceprints and read one result per cluster, in the order
 * of the input. A profile takes part only if its embedder tag equals the one passed in. The owner
 * test follows the vector and its counters through first enrolment, a weighted merge and a
 * restart.
 */
#include "speakers/speaker_match.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tq::speaker_match {
namespace {

const std::string kTag = "wespeaker-ecapa512-lm";

// A unit vector in 2-D at the given cosine to (1, 0).
std::vector<float> at_cos(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c))}; }

// The default tag makes a profile eligible; pass another tag to build one that matching must
// ignore.
db::SpeakerProfile profile(std::string id, std::string name, std::vector<float> e, std::string tag = kTag) {
  db::SpeakerProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.embedding = std::move(e);
  p.embedder_tag = std::move(tag);
  return p;
}

diarizer::ClusterVoiceprint vp(std::string s, std::vector<float> e) { return {std::move(s), std::move(e), 3}; }

TEST(MatchVoiceprints, ThresholdIsInclusive) {
  for (double c : {0.45, 0.4499}) {
    // The cluster is (1, 0) and the profile has unit length, so their cosine is c itself. At c =
    // 0.45 the vector holds the same float as the threshold.
    auto m = match_voiceprints({vp("Speaker 1", {1, 0})}, {profile("p1", "Ana", at_cos(c))}, kTag, 0.45f);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].name.has_value(), c >= 0.45) << c;
    // The similarity is reported even when 0.4499 misses the threshold and no name is given.
    EXPECT_NEAR(m[0].confidence, c, 1e-4);
  }
}

TEST(MatchVoiceprints, GreedyOneToOneAndIneligibleProfiles) {
  // Both speakers are closest to Ana; the closer one gets her, the other its second best.
  const std::vector<diarizer::ClusterVoiceprint> v = {vp("Speaker 1", {0.8f, 0.6f, 0}),
                                                      vp("Speaker 2", {0.9f, 0, 0.43589f})};
  const std::vector<db::SpeakerProfile> p = {profile("p1", "Ana", {1, 0, 0}), profile("p2", "Jon", {0, 1, 0}),
                                             profile("p3", "Old", {1, 0, 0}, "other-embedder")};
  // Speaker 1 scores 0.8 with Ana and 0.6 with Jon; Speaker 2 scores 0.9 and 0. The 0.9 pair is
  // taken first, so Speaker 1 falls back to Jon, still above 0.45.
  auto m = match_voiceprints(v, p, kTag, 0.45f);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].name, "Ana");
  EXPECT_EQ(m[1].profile_id, "p1");
  EXPECT_EQ(m[0].name, "Jon");

  auto none = match_voiceprints(v, {profile("p3", "Old", {1, 0}, "other-embedder")}, kTag, 0.45f);
  for (const auto& x : none) {
    EXPECT_EQ(x.name, std::nullopt);
    EXPECT_EQ(x.profile_id, std::nullopt);
    EXPECT_EQ(x.confidence, 0.0f);
  }
  // Without a match the confidence is the best similarity, never below 0.
  auto neg = match_voiceprints({vp("Speaker 1", {1, 0})}, {profile("p", "A", {-1, 0}), profile("q", "B", at_cos(0.3))},
                               kTag, 0.45f);
  EXPECT_NEAR(neg[0].confidence, 0.3, 1e-5);
  // Missing values are written as null, and the float prints as 0.3 without the digits that
  // widening to double would add.
  EXPECT_EQ(json::dump(neg[0].to_json()), R"({"speaker":"Speaker 1","name":null,"profile_id":null,"confidence":0.3})");
}

TEST(MatchVoiceprints, OnePersonKeepsOnlyTheBestMatch) {
  const std::vector<diarizer::ClusterVoiceprint> v = {vp("Speaker 1", {1, 0}), vp("Speaker 2", {0, 1})};
  // Speaker 2 takes "b" at 1.0 and Speaker 1 takes "a" at 0.7. Both names then count as one
  // person, so the weaker match is undone.
  auto m = match_voiceprints(v, {profile("a", "Mira Oskel", at_cos(0.7)), profile("b", "mira oskel", {0, 1})}, kTag,
                             0.45f);
  EXPECT_EQ(m[0].name, std::nullopt);  // lower confidence loses the name
  EXPECT_EQ(m[0].profile_id, std::nullopt);
  EXPECT_NEAR(m[0].confidence, 0.7, 1e-5);
  EXPECT_EQ(m[1].name, "mira oskel");

  // Case and extra spaces are ignored and words may be missing on one side, but their order
  // counts. Empty names never match.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"Mira", "Mira Oskel", true}, {"Mira Oskel", "Oskel Mira", false}, {"MIRA  oskel", "mira Oskel", true},
               {"Mira", "Jon", false},       {"", "", false},                    {"Ana Lee Ray", "Ana Ray", true}};
  for (auto c : cases) EXPECT_EQ(same_person(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(OwnerMerge, RunningMeanAndRestarts) {
  // First enrolment.
  auto first = merge_owner_voiceprint(std::nullopt, {3, 4}, 5, kTag, 1000);
  EXPECT_EQ(first.id, "sp_owner");
  EXPECT_EQ(first.name, "__owner__");
  EXPECT_EQ(first.embedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(first.segment_count, 5);
  EXPECT_EQ(first.meeting_count, 1);
  EXPECT_EQ(first.created_at, 1000);

  // Three earlier meetings weigh three times the new one.
  db::SpeakerProfile old = profile("own-7", "__owner__", {1, 0});
  old.meeting_count = 3;
  old.segment_count = 10;
  old.created_at = 50;
  // {0, 2} is first scaled to {0, 1}. The mean (3 * {1, 0} + {0, 1}) / 4 is {0.75, 0.25}, which at
  // unit length is {3, 1} / sqrt(10).
  auto merged = merge_owner_voiceprint(old, {0, 2}, 4, kTag, 2000);
  EXPECT_EQ(merged.id, "own-7");
  EXPECT_EQ(merged.meeting_count, 4);
  EXPECT_EQ(merged.segment_count, 14);
  EXPECT_EQ(merged.created_at, 50);
  EXPECT_EQ(merged.updated_at, 2000);
  EXPECT_NEAR(merged.embedding[0], 3 / std::sqrt(10.0), 1e-6);
  EXPECT_NEAR(merged.embedding[1], 1 / std::sqrt(10.0), 1e-6);

  // Another embedder or length restarts the counts but keeps id and creation time.
  for (auto other : {profile("own-7", "__owner__", {1, 0}, "old-tag"), profile("own-7", "__owner__", {1, 0, 0})}) {
    // With 3 meetings stored, a merge would report 4; the 1 expected below proves the restart.
    other.meeting_count = 3;
    other.created_at = 50;
    auto r = merge_owner_voiceprint(other, {0, 2}, 4, kTag, 2000);
    EXPECT_EQ(r.id, "own-7");
    EXPECT_EQ(r.meeting_count, 1);
    EXPECT_EQ(r.segment_count, 4);
    EXPECT_EQ(r.created_at, 50);
    EXPECT_EQ(r.embedder_tag, kTag);
    EXPECT_EQ(r.embedding, (std::vector<float>{0, 1}));
  }
  // A zero vector has no length to divide by, so it comes back unchanged instead of as NaN.
  EXPECT_EQ(l2_normalize({0, 0}), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace tq::speaker_match
