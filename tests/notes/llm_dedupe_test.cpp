/*
 * Feeds whole note texts to dedupe_note_sections and compares each result as an exact string. The
 * rows fix what makes a section a repeat (an equal heading key or an equal body), which occurrence
 * survives and how line endings come out. A text without a heading must come back unchanged, while
 * one with headings loses its carriage returns.
 */
#include <gtest/gtest.h>

#include "notes/llm.hpp"

namespace tq::llm {
namespace {

TEST(DedupeNoteSections, Table) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"no heading: byte for byte, CRLF and final line feed kept", "Plain text\r\nmore text\r\n",
       "Plain text\r\nmore text\r\n"},
      {"hash tags without a space are no headings", "#tag one\n#\n##x\n\n\n", "#tag one\n#\n##x\n\n\n"},
      {"empty text", "", ""},
      {"headings: CR and final line feed go", "## A\r\none\r\n", "## A\none"},
      {"same heading at another level with a colon", "## Decisions\n- ship\n### decisions:\n- other\n## Next\n- x\n",
       "## Decisions\n- ship\n## Next\n- x"},
      {"same body under another heading, punctuation and case aside",
       "## Decisions\n- Ship it.\n- Hire Ana\n## Summary\n* ship it\n* hire ana!\n", "## Decisions\n- Ship it.\n- Hire Ana"},
      {"two empty sections are both kept", "## A\n## B\n", "## A\n## B"},
      {"punctuation-only heading repeats the empty key", "## ---\none\n## ***\ntwo\n", "## ---\none"},
      {"preamble stays even if a section repeats it", "one\n## A\none\n", "one\n## A\none"},
      {"blank lines at the end keep at most one line feed", "## A\nx\n\n\n\n", "## A\nx\n"},
      {"first occurrence wins even when shorter", "# Notes\na\n# notes\na\nb\nc\n", "# Notes\na"},
      {"indented heading with many hashes", "  ####### Deep\nx\n####### deep\ny\n", "  ####### Deep\nx"},
      {"Unicode letters lower-cased", "## ÉQUIPE\nx\n## équipe\ny\n", "## ÉQUIPE\nx"},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and c.what tells which row
  // failed, since the texts look much alike.
  for (const Case& c : cases) EXPECT_EQ(dedupe_note_sections(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace tq::llm
