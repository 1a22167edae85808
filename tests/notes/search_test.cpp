/*
 * Follows a question through the search code: terms are extracted from it, transcript lines that
 * hit those terms become ranked excerpts, and the excerpts with their dates become the prompt.
 * Transcripts are generated with numbered filler lines, so a window's edges can be read from its
 * text. Tests that depend on local dates fix the time zone through a guard that changes
 * process-wide state, so they must not run beside other threads that use TZ.
 */
#include "notes/search.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "util/text.hpp"

namespace tq::search {
namespace {

using Terms = std::vector<std::string>;

// Sets TZ for the test's life and restores it after.
struct ZoneGuard {
  std::string old;
  bool had = false;
  explicit ZoneGuard(const char* tz) {
    if (const char* o = std::getenv("TZ")) {
      // Copied at once, because the setenv below may invalidate the pointer from getenv. The
      // separate flag tells an unset TZ from an empty one.
      old = o;
      had = true;
    }
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do so by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (had) setenv("TZ", old.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

TEST(QuestionTerms, Table) {
  struct Case {
    const char* question;
    Terms want;
  };
  // Runs of capitalised words come first as a phrase, then the single words in order without
  // repeats. A stop word breaks a run, so in "Acme The Corp Board" only "corp board" is a phrase.
  // Single characters are dropped, and lower-casing covers non-ASCII letters.
  const Case cases[] = {
      {"What did Acme Corp decide about the Q3 budget?", {"acme corp", "acme", "corp", "decide", "q3", "budget"}},
      {"didn't don't it's Plan", {"plan"}},
      {"x 5 ab", {"ab"}},
      {"Acme Corp budget, acme corp BUDGET", {"acme corp", "acme", "corp", "budget"}},
      {"Tell Acme The Corp Board now", {"corp board", "acme", "corp", "board"}},
      {"Über Straße müssen", {"über straße", "über", "straße", "müssen"}},
      {"?? -- ''", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_question_terms(c.question), c.want) << c.question;
}

std::string lines(int n, const std::vector<std::pair<int, std::string>>& at) {
  std::string t;
  for (int i = 0; i < n; ++i) {
    // The letter identifies the line: index 5 is "filler f", and after 26 lines it starts over, so
    // index 49 is "filler x".
    std::string l = "filler " + std::string(1, static_cast<char>('a' + i % 26));
    for (const auto& [k, s] : at)
      if (k == i) l = s;
    t += l + "\n";
  }
  return t;
}

// The excerpt's windows.
std::vector<std::string> blocks(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets an empty body, or one ending in a blank line, yield a final empty block instead of
  // hiding it.
  while (pos <= body.size()) {
    size_t e = body.find("\n\n", pos);
    out.push_back(body.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  return out;
}

// The excerpts have no final line feed, hence the plus one.
size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

TEST(MeetingBody, WindowsMergeRankAndFitTheBudget) {
  // Hits 11 lines apart touch and merge into 22 lines; 12 apart they stay apart.
  auto merged = build_meeting_body("", lines(40, {{10, "the planning"}, {21, "plan again"}}), {"plan"});
  ASSERT_EQ(blocks(merged).size(), 1u) << merged;
  EXPECT_EQ(count_lines(merged), 22u);
  EXPECT_EQ(merged.rfind("filler f\n", 0), 0u) << "window starts five lines before the first hit";
  auto apart = build_meeting_body("", lines(40, {{10, "plan"}, {22, "plan"}}), {"plan"});
  ASSERT_EQ(blocks(apart).size(), 2u);
  EXPECT_EQ(count_lines(blocks(apart)[0]), 11u);

  // Three 11-line regions and a 32-line budget: two whole windows and ten lines of the third.
  auto cut = build_meeting_body("", lines(60, {{5, "plan"}, {25, "plan"}, {45, "plan"}}), {"plan"});
  auto b = blocks(cut);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(count_lines(b[0]), 11u);
  EXPECT_EQ(count_lines(b[1]), 11u);
  EXPECT_EQ(count_lines(b[2]), 10u);
  EXPECT_EQ(b[2].substr(b[2].rfind('\n') + 1), "filler x") << "the third is cut at its end";

  // More distinct terms first; among equals, a number next to a hit first; stamps' digits
  // don't count.
  auto ranked = build_meeting_body(
      "", lines(80, {{5, "[00:01] Ana: budget talk"}, {25, "[00:02] Bo: budget"}, {26, "[00:03] Cy: about three"},
                     {45, "[00:04] Dy: budget and hiring"}}),
      {"budget", "hiring"});
  auto r = blocks(ranked);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].find("hiring"), std::string::npos);
  EXPECT_NE(r[1].find("about three"), std::string::npos);
  EXPECT_NE(r[2].find("budget talk"), std::string::npos);
}

TEST(MeetingBody, NotesAndFallbacks) {
  const std::string transcript = "  \n  [00:01] Ana: the budget\n\nother line  \n";
  // With notes and hits the transcript lines come first, then the notes. Without hits the notes
  // stand alone, and only if they are blank too is the whole transcript used, inner blank line
  // included.
  EXPECT_EQ(build_meeting_body("  Notes here \n", transcript, {"budget"}),
            "Relevant transcript lines:\n[00:01] Ana: the budget\nother line\n\nMeeting notes summary:\nNotes here");
  EXPECT_EQ(build_meeting_body(" \n\t", transcript, {"budget"}), "[00:01] Ana: the budget\nother line");
  EXPECT_EQ(build_meeting_body(" notes ", transcript, {"nothing"}), "notes");
  EXPECT_EQ(build_meeting_body("", transcript, {"nothing"}), "[00:01] Ana: the budget\n\nother line");
  EXPECT_EQ(build_meeting_body(" notes ", transcript, {}), "notes");
}

TEST(AskPrompt, NumbersExcerptsCutsLongBodiesAndDatesInTheLocalZone) {
  ZoneGuard utc("UTC0");
  const std::string exact(1500, 'x');
  const std::string over = std::string(1500, 'y') + "z";
  // The line feeds around the 1,500 characters show that trimming comes before counting. The two
  // times lie 40 minutes apart across midnight UTC, hence the different dates.
  std::vector<MeetingExcerpt> ex = {{"m1", "  Standup ", "\n" + exact + "\n", 1741217400},
                                    {"m2", "Plan", over, 1741219800}};
  const std::string p = build_ask_prompt("What now?", ex, false);
  EXPECT_EQ(p, "Here are excerpts from your most relevant meetings:\n\n[1] Standup (Mar 5, 2025)\n" + exact +
                   "\n\n[2] Plan (Mar 6, 2025)\n" + std::string(1500, 'y') +
                   " \u2026\n\nBased only on the meetings above, answer this question:\nWhat now?");
  EXPECT_EQ(build_ask_prompt("q", {}, true).rfind("No meetings strongly matched", 0), 0u);
  // Characters, not bytes: 1,500 two-byte letters are sent whole.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 1500; ++i) s += "é";
    return s;
  }();
  // Finding the 3,000 bytes directly followed by a blank line proves that nothing was cut and no
  // ellipsis added.
  EXPECT_NE(build_ask_prompt("q", {{"m", "t", accents, 0}}, false).find(accents + "\n\n"), std::string::npos);
}

TEST(AskDate, FollowsTheZoneNearMidnight) {
  struct Case {
    const char* tz;
    int64_t t;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so JST-9 is nine hours ahead and EST5 five behind.
  const Case cases[] = {
      {"UTC0", 1741217400, "Mar 5, 2025"},   // 23:30 UTC
      {"JST-9", 1741217400, "Mar 6, 2025"},  // 08:30 the next day
      {"UTC0", 1741219800, "Mar 6, 2025"},   // 00:10 UTC
      {"EST5", 1741219800, "Mar 5, 2025"},   // 19:10 the day before
  };
  for (const Case& c : cases) {
    ZoneGuard z(c.tz);
    EXPECT_EQ(ask_date(c.t), c.want) << c.tz;
  }
  // The year of this time does not fit the int in struct tm, so the conversion fails and the
  // fallback text is returned.
  EXPECT_EQ(ask_date(INT64_MAX), "unknown date");
}

TEST(AskAnswer, SerialisesInKeyOrder) {
  EXPECT_EQ(AskAnswer({"a", {"m1", "m2"}}).to_json().dump(), R"({"answer":"a","cited_meeting_ids":["m1","m2"]})");
}

}  // namespace
}  // namespace tq::search
