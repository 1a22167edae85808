/*
 * Checks with small tables that numeric speaker labels are recognised strictly, that notes swap
 * such labels for names, and that a mapping survives the trip through JSON. Notes are rewritten
 * one mapping after another, each pass taking the previous pass's text. The tests share no state
 * and can run in any order.
 */
#include "speakers/fusion.hpp"

#include <gtest/gtest.h>

#include "speakers/speaker_id.hpp"
#include "util/json.hpp"

namespace tq::fusion {
namespace {

TEST(SpeakerLabel, NumericLabels) {
  for (const char* yes : {"Speaker 12", "Speaker 0"}) EXPECT_TRUE(speaker_id::is_numeric_speaker_label(yes)) << yes;
  for (const char* no : {"Speaker", "Speaker ", "Speaker 1a", "speaker 1", "Speaker  1", "Speaker １", "You"})
    EXPECT_FALSE(speaker_id::is_numeric_speaker_label(no)) << no;
}

TEST(RelabelNotes, ReplacesWholeWordNumericLabelsOnly) {
  const std::vector<SpeakerMapping> maren = {{"Speaker 1", "Maren", "user-confirmed", 1.0f}};
  struct Case {
    const char* in;
    std::vector<SpeakerMapping> mappings;
    const char* want;
  };
  const Case cases[] = {
      {"Speaker 1 agreed.", maren, "Maren agreed."},
      {"Speaker 12", maren, "Speaker 12"},
      {"xSpeaker 1", maren, "xSpeaker 1"},
      {"Speaker 1's point", maren, "Maren's point"},
      {"(Speaker 1)", maren, "(Maren)"},
      {"Speaker 1é", maren, "Speaker 1é"},
      {"Speaker 1, Speaker 1 and Speaker 10", maren, "Maren, Maren and Speaker 10"},
      {"Speaker 1 agreed.", {{"Speaker 1", "   ", "", 1.0f}}, "Speaker 1 agreed."},
      {"Speaker 1 agreed.", {{"Speaker 1", "  Maren Olbeck ", "", 1.0f}}, "Maren Olbeck agreed."},
      {"Anna spoke", {{"Anna", "Anna Olbeck", "", 1.0f}}, "Anna spoke"},
      // Later mappings see earlier results.
      {"Speaker 1 and Speaker 2",
       {{"Speaker 1", "Speaker 2", "", 1.0f}, {"Speaker 2", "Oren", "", 1.0f}},
       "Oren and Oren"},
  };
  // The name is trimmed first: three spaces count as no name and leave the label, while "  Maren
  // Olbeck " goes in without its outer spaces.
  for (const auto& c : cases) EXPECT_EQ(relabel_notes(c.in, c.mappings), c.want) << c.in;
}

TEST(SpeakerMappingJson, DefaultsAndForms) {
  SpeakerMapping m{"Speaker 2", "Oren", "user-confirmed", 0.8f};
  // JSON puts confidence before basis, although the struct takes basis first, and 0.8f must print
  // as 0.8, not as its widened double.
  EXPECT_EQ(json::dump(m.to_json()), R"({"speaker":"Speaker 2","name":"Oren","confidence":0.8,"basis":"user-confirmed"})");
  EXPECT_EQ(*SpeakerMapping::from_json(m.to_json()), m);
  EXPECT_EQ(*SpeakerMapping::from_json(*json::parse_strict(R"({"speaker":"Speaker 1","extra":1})")),
            (SpeakerMapping{"Speaker 1", "", "", 0.0f}));
  // The array form is positional in the JSON order, and left-out trailing elements take the
  // defaults.
  EXPECT_EQ(*SpeakerMapping::from_json(*json::parse_strict(R"(["Speaker 1","Maren"])")),
            (SpeakerMapping{"Speaker 1", "Maren", "", 0.0f}));
  // Rejected in turn: no speaker, no elements, five elements where four is the limit, and a
  // speaker that is not a string.
  for (const char* bad : {R"({"name":"Maren"})", R"([])", R"(["a","b",1,"c","d"])", R"({"speaker":3})"})
    EXPECT_FALSE(SpeakerMapping::from_json(*json::parse_strict(bad)).ok()) << bad;
  auto missing = SpeakerMapping::from_json(*json::parse_strict(R"({"name":"Maren"})"));
  EXPECT_EQ(missing.error().message(), "missing field `speaker`");
}

}  // namespace
}  // namespace tq::fusion
