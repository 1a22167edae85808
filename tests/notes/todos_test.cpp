/*
 * Feeds whole notes texts to extract_action_items and single assignee strings to
 * is_owner_assignee, and compares the results with table rows. The first turns a notes document
 * into owner and task pairs; the second decides whether an assignee means the user. The two tables
 * are independent and share no state. A row's text is printed on failure, so a broken rule can be
 * found by its case.
 */
#include "notes/todos.hpp"

#include <gtest/gtest.h>

namespace tq::todos {
namespace {

using Items = std::vector<ActionItem>;

TEST(ExtractActionItems, Table) {
  struct Case {
    // Printed when the row fails, so it names the rule under test.
    const char* what;
    std::string notes;
    // Compared in order as well as content. A line without a usable owner yields no entry, so
    // "follow up on pricing" is missing from the first row's result.
    Items want;
  };
  const Case cases[] = {
      {"bold name, numbered name, and a task without owner",
       "# Notes\nintro\n## Action Items:\n- **Dana**: send the deck\n2. Lee: book the room\n- follow up on pricing\n",
       {{"Dana", "send the deck"}, {"Lee", "book the room"}}},
      {"bold heading with the colon inside", "**Action items:**\n- Ana: call\n", {{"Ana", "call"}}},
      {"bold heading with the colon after", "**Action Items**:\n* Ana: call\n", {{"Ana", "call"}}},
      {"no action-items heading", "## Next\n- Ana: call\n", {}},
      {"rejected names: parentheses, full stop, over 40 bytes, nothing after the colon",
       "## Action items\n- Ana (PM): x\n- Mr. Lee: y\n- " + std::string(41, 'a') + ": z\n- Bo:\n- " +
           std::string(40, 'b') + ": ok\n",
       {{std::string(40, 'b'), "ok"}}},
      {"bold name without colon; bold name alone; bold name never falls back to the colon form",
       "## Action items\n- **Ana** call the bank\n- **Bo**\n- **Cy** \n- ****: call\n", {{"Ana", "call the bank"}}},
      {"bold name with the colon inside", "## Action items\n- **Ana:** call\n", {{"Ana", "call"}}},
      {"a year and a colon keeps its digits", "## Action items\n2024: budget freeze ends\n1) Bo: go\n3.Cy: z\n",
       {{"2024", "budget freeze ends"}, {"Bo", "go"}}},
      {"deeper heading stays inside; the next level-two ends it",
       "## Action items\n### Team\n- Ana: a\n## Other\n- Bo: b\n", {{"Ana", "a"}}},
      {"a bold line ends a level-two section", "## Action items\n- Ana: a\n**Later**\n- Bo: b\n", {{"Ana", "a"}}},
      {"a level-one heading ends a level-three section", "### Action items\n- Ana: a\n# Top\n- Bo: b\n", {{"Ana", "a"}}},
      {"only the first section is read", "## Action items\n- Ana: a\n## x\n## Action items\n- Bo: b\n", {{"Ana", "a"}}},
      {"seven hashes are no heading", "####### Action items\n- Ana: a\n", {}},
      {"CRLF lines", "## Action items\r\n- Ana: call\r\n", {{"Ana", "call"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_action_items(c.notes), c.want) << c.what;
}

TEST(IsOwnerAssignee, Table) {
  struct Case {
    const char* assignee;
    // Trimmed and compared without regard to case. A blank alias matches nothing, not even an
    // empty assignee.
    std::vector<std::string> aliases;
    bool want;
  };
  // An assignee is split into names and each is compared whole: "Ana/Bo, Cy" matches the alias
  // "bo", while "Mehmet" does not match "me". The word "and" separates names only in lower case,
  // so "Dana AND me" stays one name.
  const Case cases[] = {
      {"ME", {}, true},
      {"Dana & me", {}, true},
      {"**you**", {}, true},
      {"Yourself", {}, true},
      {"dana lee", {"  Dana Lee "}, true},
      {"Dana Lee", {"", "  "}, false},
      {"Mehmet", {}, false},
      {"Dana AND me", {}, false},
      {"Dana and me", {}, true},
      {"Ana/Bo, Cy", {"bo"}, true},
      {"", {""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_owner_assignee(c.assignee, c.aliases), c.want) << c.assignee;
}

}  // namespace
}  // namespace tq::todos
