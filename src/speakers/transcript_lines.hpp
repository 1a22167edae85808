#pragma once
// The "[stamp] Speaker: text" lines of a stored transcript, cut into their parts. Readers
// differ in how they read the stamp and whether a line without text counts, so both are left
// to them.
#include <string_view>
#include <vector>

namespace tq::transcript_lines {

struct Line {
  std::string_view stamp;    // between the brackets, as written
  std::string_view speaker;  // trimmed, never empty
  std::string_view body;     // trimmed, may be empty
};

// Every line of that shape, in order; others are skipped. The views point into `transcript`.
std::vector<Line> split(std::string_view transcript);

}  // namespace tq::transcript_lines
