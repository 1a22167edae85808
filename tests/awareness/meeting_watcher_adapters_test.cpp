/*
 * Checks how meeting windows become a mute state and a list of participants, first through the
 * text parsers and then through the Teams and Meet adapters. The parser tests are tables of raw
 * labels and expected results, so a new wording is covered by adding a row. The adapter tests
 * build a fake accessibility tree, call locate for a process id and hand the result to read_mute
 * and read_roster, which see later changes to the tree. sanitize_roster is tested on its own, on
 * rows built by hand.
 */
#include "awareness/meeting_watcher_adapters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_accessibility.hpp"

namespace tq::meeting_watcher::adapters {
namespace {

// The label names what a click would do, so it is the reverse of the current state: "Unmute mic"
// gives 0 and "Mute mic" gives 1. Text that is not recognised for the app gives 2. A shortcut
// suffix does not change the result.
TEST(MuteLabels, ReadPerApp) {
  struct Case {
    MeetingApp app;
    const char* label;
    MuteState want;
  } cases[] = {
      {MeetingApp::Teams, "Unmute mic", 0},
      {MeetingApp::Teams, "Mute mic", 1},
      {MeetingApp::Teams, "Microphone", 2},
      {MeetingApp::Teams, "Unmute mic (Ctrl+Shift+M)", 0},
      {MeetingApp::MeetChrome, "Turn off microphone", 1},
      {MeetingApp::MeetChrome, "Turn on microphone (ctrl + d)", 0},
      {MeetingApp::MeetChrome, "TURN ON MICROPHONE", 0},
      // A label of the other app is not this app's control.
      {MeetingApp::Teams, "Turn on microphone", 2},
      {MeetingApp::MeetChrome, "Unmute mic", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mute_label(c.app, c.label), c.want) << c.label;
}

// Teams labels are split at commas and known roles come off the end, so "Doe, Jane, Presenter"
// keeps "Doe, Jane" as the name, and a lone "Muted" stays a name. For Meet a trailing "(You)" in
// either case becomes the role "You", even when that leaves an empty name.
TEST(RosterRows, TeamsAndMeetLabels) {
  struct Case {
    bool teams;
    const char* label;
    RosterRow want;
  } cases[] = {
      {true, "Guest, Muted", {"Guest", {"Muted"}}},
      {true, "Muted", {"Muted", {}}},
      {true, "A. Example, Organizer, Muted", {"A. Example", {"Organizer", "Muted"}}},
      {true, "Doe, Jane, Presenter", {"Doe, Jane", {"Presenter"}}},
      {true, " Pat ,  In this meeting ", {"Pat", {"In this meeting"}}},
      {false, "Me (You)", {"Me", {"You"}}},
      {false, "(You)", {"", {"You"}}},
      {false, "  Pat Example  ", {"Pat Example", {}}},
      {false, "Sam (you)", {"Sam", {"You"}}},
  };
  for (const auto& c : cases) {
    RosterRow got = c.teams ? parse_teams_roster_row(c.label) : parse_meet_roster_entry(c.label);
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(SanitizeRoster, KeepsPeopleFiltersTheRest) {
  // Rows start without roles, so a role in the result can only have come out of the name text.
  auto rows = [](std::vector<std::string> names) {
    std::vector<RosterRow> out;
    for (auto& n : names) out.push_back({n, {}});
    return out;
  };
  // Seven digits make a phone caller, shown by the last four, while the six of "555-010" remain a
  // plain name. Six words pass and seven do not. Blank names land in neither list. "pat example"
  // is dropped as a repeat of "Pat  Example", since case and runs of spaces are ignored in the
  // comparison.
  auto got = sanitize_roster(rows({"+1 (555) 010-9999", "555-0100", "555-010", "Pat (Guest) (External)", "Pat (Sales)",
                                   "Board Room 4", "iPhone camera", "Broomfield", "notes.io",
                                   "one two three four five six seven", "one two three four five six", "   ", "",
                                   "Pat  Example", "pat example", "+1 (555) 010-9999"}));
  // Kept rows stay in input order and the first spelling wins, double space included.
  std::vector<RosterRow> want = {
      {"Phone caller (9999)", {}},
      {"Phone caller (0100)", {}},
      {"555-010", {}},
      {"Pat", {"Guest", "External"}},
      {"Pat (Sales)", {}},
      {"one two three four five six", {}},
      {"Pat  Example", {}},
  };
  EXPECT_EQ(got.kept, want);
  EXPECT_THAT(got.filtered, ::testing::ElementsAre("Board Room 4", "iPhone camera", "Broomfield", "notes.io",
                                                   "one two three four five six seven"));
}

TEST(SanitizeRoster, RowRolesFollowParenthesisedOnes) {
  auto got = sanitize_roster({{"Kim (unverified)", {"You"}}, {"(Guest)", {}}});
  ASSERT_EQ(got.kept.size(), 1u);
  EXPECT_EQ(got.kept[0], (RosterRow{"Kim", {"unverified", "You"}}));
  // Nothing left of the name once its role is taken off: filtered as read.
  EXPECT_THAT(got.filtered, ::testing::ElementsAre("(Guest)"));
}

// The ids let a test change the control or the list after locate has run. The heading, the count
// and the button in the list are entries that must not come back as people.
Json meet_window(const char* mic_label) {
  Json t = Json::parse(R"J({"trusted": true, "apps": {"20": {"children": [
    {"role": "AXGroup", "children": [
      {"id": "mic", "role": "AXButton"},
      {"id": "list", "role": "AXList", "title": "Participants (3)", "children": [
        {"role": "AXGroup", "title": "Meeting host"},
        {"role": "AXStaticText", "value": "Ana Lima (You)"},
        {"role": "AXStaticText", "value": "Contributors 2"},
        {"role": "AXButton", "title": "Bo Chen"},
        {"role": "AXGroup", "title": "Cy Dee"}]}]}]}}})J");
  // This path follows the nesting of the literal above, so moving the "mic" node means changing
  // the indexes too.
  t["apps"]["20"]["children"][0]["children"][0]["description"] = mic_label;
  return t;
}

TEST(Adapters, MeetLocatesControlAndReadsRoster) {
  auto fake = std::make_shared<fakes::FakeAccessibility>(meet_window("Turn off microphone"));
  MeetChromeAdapter meet;
  auto loc = meet.locate(fake, 20);
  ASSERT_TRUE(loc);
  EXPECT_EQ(meet.read_mute(*loc), 1);
  auto rows = meet.read_roster(*loc);
  ASSERT_TRUE(rows);
  // "Bo Chen" is missing because text on a button is not read as a participant, whereas static
  // text and groups are.
  EXPECT_EQ(*rows, (std::vector<RosterRow>{{"Ana Lima", {"You"}}, {"Cy Dee", {}}}));

  // The location found earlier is reused on purpose: read_mute has to follow the new label without
  // another locate.
  fake->set_attr("mic", "description", "Turn on microphone");
  EXPECT_EQ(meet.read_mute(*loc), 0);
  fake->set_attr("mic", "description", nullptr);
  // With no label left the result is 3, distinct from the 2 given for a label that is present but
  // not recognised.
  EXPECT_EQ(meet.read_mute(*loc), 3);
  // A container that is gone reads as no roster at all.
  fake->set_attr("list", "role", nullptr);
  EXPECT_FALSE(meet.read_roster(*loc));

  // Teams finds no control of its own in the same window, and a process off the bus has none.
  EXPECT_FALSE(TeamsAdapter().locate(fake, 20));
  EXPECT_FALSE(meet.locate(fake, 21));
}

// Here the control is a checkbox labelled by its title, where the Meet window has a button
// labelled by its description.
TEST(Adapters, TeamsRosterRowsFromOutline) {
  auto fake = std::make_shared<fakes::FakeAccessibility>(Json::parse(R"({"apps": {"7": {"children": [
    {"role": "AXCheckBox", "title": "Unmute mic"},
    {"role": "AXOutline", "description": "Attendees", "children": [
      {"role": "AXRow", "title": "Ana Lima, Organizer", "children": [{"role": "AXCell", "title": "Ana Lima"}]},
      {"role": "AXStaticText", "value": "Bo Chen, Muted"}]}]}}})"));
  TeamsAdapter teams;
  auto loc = teams.locate(fake, 7);
  ASSERT_TRUE(loc);
  EXPECT_EQ(teams.read_mute(*loc), 0);
  auto rows = teams.read_roster(*loc);
  ASSERT_TRUE(rows);
  // The cell inside the first row repeats "Ana Lima" and comes last because it lies one level
  // deeper. read_roster keeps such repeats.
  EXPECT_EQ(*rows, (std::vector<RosterRow>{{"Ana Lima", {"Organizer"}}, {"Bo Chen", {"Muted"}}, {"Ana Lima", {}}}));
}

}  // namespace
}  // namespace tq::meeting_watcher::adapters
