#pragma once
// The local language model's side of the notes: what is done to its answers.
#include <string>
#include <string_view>

namespace tq::llm {

// Generated notes can repeat a section: the same heading again, or the same body under a
// second heading. Drops every later repetition whole (the first occurrence wins). Text
// without any heading comes back byte for byte; otherwise the lines are joined again with
// "\n" and the text ends in at most one line feed.
std::string dedupe_note_sections(std::string_view text);

}  // namespace tq::llm
