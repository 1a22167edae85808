// Speaker mappings, their resolution from on-screen highlights, and the text rewrites.
#include "speakers/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "speakers/speaker_id.hpp"

namespace tq::fusion {
namespace {

using vision::VisionObservation;

// Builds one observation with a single name tile. The score becomes the vote weight in resolve,
// where unhighlighted tiles cast no vote.
VisionObservation seen(int64_t t, std::string name, float score = 1.0f, bool highlighted = true) {
  return {t, {{std::move(name), highlighted, score, "ocr"}}};
}

TEST(SpeakerMappingJson, FormAndDefaults) {
  SpeakerMapping m{"Speaker 2", "Maren", "user-confirmed", 1.0f};
  EXPECT_EQ(json::dump(m.to_json()), R"({"speaker":"Speaker 2","name":"Maren","confidence":1.0,"basis":"user-confirmed"})");

  struct Case {
    const char* text;
    std::optional<SpeakerMapping> want;
  } cases[] = {
      {R"({"speaker":"Speaker 1"})", SpeakerMapping{"Speaker 1", "", "", 0.0f}},
      {R"({"speaker":"Speaker 1","name":"Jon","confidence":0.5,"basis":"b","extra":3})",
       SpeakerMapping{"Speaker 1", "Jon", "b", 0.5f}},
      {R"(["Speaker 1","Jon",0.5])", SpeakerMapping{"Speaker 1", "Jon", "", 0.5f}},
      {R"(["Speaker 1","Jon",0.5,"b"])", SpeakerMapping{"Speaker 1", "Jon", "b", 0.5f}},
      {R"({"name":"Jon"})", std::nullopt},
      {R"({"speaker":"Speaker 1","speaker":"Speaker 2"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a","b",1,"c","d"])", std::nullopt},
      {R"({"speaker":3})", std::nullopt},
  };
  // Parse errors and conversion errors both end as nullopt, so the row with a duplicate speaker
  // key passes whichever of the two steps rejects it.
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.text);
    std::optional<SpeakerMapping> got;
    if (parsed.ok())
      if (auto r = SpeakerMapping::from_json(*parsed); r.ok()) got = *r;
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(*SpeakerMapping::from_json(m.to_json()), m);
  EXPECT_EQ(SpeakerMapping::from_json(*json::parse_strict(R"({"name":"Maren"})")).error().message(),
            "missing field `speaker`");
}

TEST(SpeakerLabel, NumericLabels) {
  for (const char* yes : {"Speaker 12", "Speaker 0"}) EXPECT_TRUE(speaker_id::is_numeric_speaker_label(yes)) << yes;
  // The digits must be ASCII and follow exactly one space, so the fullwidth digit and the doubled
  // space are both refused.
  for (const char* no : {"Speaker", "Speaker ", "Speaker 1a", "speaker 1", "Speaker  1", "Speaker \uFF11", "You"})
    EXPECT_FALSE(speaker_id::is_numeric_speaker_label(no)) << no;
}

// A label is matched by the bracket before it and the colon after it, not by line start. Hence
// "[1] Speaker 1:" in mid-line is renamed too, while a label without a bracket is kept. Unlike in
// relabel_notes, labels such as Anna are replaced as well.
TEST(RelabelTranscript, ReplacesLabelsAfterTheTimeOnly) {
  struct Case {
    std::string text;
    std::vector<SpeakerMapping> maps;
    std::string want;
  } cases[] = {
      {"[00:05] Anna: hi", {{"Anna", "Anna Olbeck", "", 1.0f}}, "[00:05] Anna Olbeck: hi"},
      {"Speaker 1: hi", {{"Speaker 1", "Maren", "", 1.0f}}, "Speaker 1: hi"},
      {"[0:07] Speaker 1: see [1] Speaker 1: x", {{"Speaker 1", "Maren", "", 1.0f}}, "[0:07] Maren: see [1] Maren: x"},
      {"[0:07] Speaker 12: x\n[0:08] Speaker 1: y", {{"Speaker 1", "Maren", "", 1.0f}},
       "[0:07] Speaker 12: x\n[0:08] Maren: y"},
      {"[0:07] Speaker 1: Speaker 1 said", {{"Speaker 1", "  Maren ", "", 1.0f}}, "[0:07] Maren: Speaker 1 said"},
      {"[0:07] Speaker 1: x", {{"Speaker 1", "", "", 1.0f}, {"Speaker 1", "   ", "", 1.0f}}, "[0:07] Speaker 1: x"},
      // each mapping works on the result of the previous ones
      {"[0:01] Speaker 1: a\n[0:02] Speaker 2: b", {{"Speaker 1", "Speaker 2", "", 1.0f}, {"Speaker 2", "Jon", "", 1.0f}},
       "[0:01] Jon: a\n[0:02] Jon: b"},
      // no overlapping replacements: the inserted name is not matched again
      {"[0:01] A: x", {{"A", "A: A", "", 1.0f}}, "[0:01] A: A: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(relabel_transcript(c.text, c.maps), c.want) << c.text;
}

TEST(RelabelNotes, WholeWordNumericLabels) {
  // The Anna mapping must have no effect: in notes a mapping whose label is not numeric is
  // skipped, though relabel_transcript would apply it.
  const std::vector<SpeakerMapping> maps = {{"Speaker 1", " Maren ", "", 1.0f}, {"Anna", "Anna Olbeck", "", 1.0f}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Speaker 1 agreed.", "Maren agreed."},
      {"Speaker 12", "Speaker 12"},
      {"xSpeaker 1", "xSpeaker 1"},
      {"Speaker 1's point", "Maren's point"},
      {"(Speaker 1)", "(Maren)"},
      {"Speaker 1\u00E9", "Speaker 1\u00E9"},
      {"Anna said", "Anna said"},
      {"Speaker 1, Speaker 1 and Speaker 10", "Maren, Maren and Speaker 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(relabel_notes(c.in, maps), c.want) << c.in;
  // Blank names change nothing; later mappings see earlier results.
  EXPECT_EQ(relabel_notes("Speaker 1 agreed.", {{"Speaker 1", "   ", "", 1.0f}}), "Speaker 1 agreed.");
  EXPECT_EQ(relabel_notes("Speaker 1 and Speaker 2", {{"Speaker 1", "Speaker 2", "", 1.0f}, {"Speaker 2", "Oren", "", 1.0f}}),
            "Oren and Oren");
}

TEST(Resolve, TimedLinesAndLabels) {
  // Times may be M:SS or H:MM:SS. One part, four parts or letters leave the line untimed, so
  // Speakers 4 to 7 are absent from the result. Extra spaces and a trailing \r are tolerated.
  const std::string transcript =
      "[0:00] Speaker 1: a\r\n"
      "  [12:30]   Speaker 2 : b\n"
      "[1:02:03] Speaker 3: c\n"
      "[5] Speaker 4: x\n"
      "[aa:bb] Speaker 5: x\n"
      "[1:2:3:4] Speaker 6: x\n"
      "[2:00:00] Speaker: x\n"
      "[2:00:01] : x\n"
      "no time Speaker 7: x\n"
      "[2:00:02] Anna: y";
  // 12:30 is 750000 ms, so the read at 749999 still votes for Speaker 1 and the one at 750000 for
  // Speaker 2. The read at 7202500 comes after later timed lines have closed Speaker 3's stretch;
  // otherwise Lea would split the vote with Ana.
  std::vector<VisionObservation> obs = {seen(749999, "Mira"), seen(750000, "Jon"), seen(3722999, "Jon"),
                                        seen(3723000, "Ana"), seen(7202500, "Lea")};
  auto got = resolve(transcript, obs);
  ASSERT_EQ(got.size(), 3u);
  // One name holds all the weight, a share of 1.0, yet the confidence is held at 0.95.
  EXPECT_EQ(got[0], (SpeakerMapping{"Speaker 1", "Mira", "highlighted on screen while speaking", 0.95f}));
  EXPECT_EQ(got[1], (SpeakerMapping{"Speaker 2", "Jon", "highlighted on screen while speaking", 0.95f}));
  EXPECT_EQ(got[2], (SpeakerMapping{"Speaker 3", "Ana", "highlighted on screen while speaking", 0.95f}));

  // No label to resolve, or no lines at all.
  EXPECT_TRUE(resolve("[0:01] Anna: x\n[0:02] Speaker: y", obs).empty());
  EXPECT_TRUE(resolve("", obs).empty());
}

TEST(Resolve, WeightsAndMissingEvidence) {
  const std::string transcript = "[0:10] Speaker 1: a\n[0:20] Speaker 2: b\n[0:30] Speaker 3: c";
  // Each read votes for the speaker whose line is in force at its time. Non-finite scores must be
  // replaced: NaN would spoil the sum, and an infinite vote would make Bo beat Lea.
  std::vector<VisionObservation> obs = {
      seen(9999, "Early"),                   // before the first line: nothing
      seen(10000, " Mira ", 0.9f),           // trimmed
      seen(11000, "Jon", 0.01f),             // raised to 0.1
      seen(12000, "Jon", NAN),               // counts as 0.1
      seen(13000, "   "),                    // empty after trimming
      seen(14000, "Ana", 5.0f, false),       // not highlighted
      seen(31000, "Lea", 0.5f), seen(32000, "Bo", 0.5f), seen(33000, "Lea", 0.25f),
      seen(34000, "Bo", INFINITY),           // counts as 0.1, like NaN
  };
  auto got = resolve(transcript, obs);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Mira");
  // Mira has 0.9 against Jon's two votes of 0.1, so 0.9 / 1.1 = 0.818; the blank and the
  // unhighlighted tile do not enter the total.
  EXPECT_FLOAT_EQ(got[0].confidence, 0.9f / (0.9f + 0.1f + 0.1f));
  // No read falls between 20000 and 30000 ms. The speaker is still returned, with an empty name
  // that the relabel functions leave alone.
  EXPECT_EQ(got[1], (SpeakerMapping{"Speaker 2", "", "no on-screen or roster evidence", 0.0f}));
  EXPECT_EQ(got[2].name, "Lea");
  // Lea sums 0.5 + 0.25 = 0.75 and Bo 0.5 + 0.1 = 0.6, so the share is 0.75 / 1.35 = 0.556.
  EXPECT_FLOAT_EQ(got[2].confidence, 0.75f / 1.35f);
}

}  // namespace
}  // namespace tq::fusion
