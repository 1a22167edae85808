#pragma once
// How the notes engines read a text as lines: split at "\n", a "\r" before it belongs to the
// line ending, a last line without a line ending counts, and a text ending in "\n" has no
// empty last line (an empty text has no lines).
#include <string_view>
#include <vector>

namespace tq::note_lines {

std::vector<std::string_view> split(std::string_view text);

}  // namespace tq::note_lines
