#pragma once
// The "[stamp] Speaker: text" lines of a stored transcript, cut into their parts, and the
// stamp read as milliseconds. Readers differ in whether minutes and seconds must lie in 0..59
// and whether a line without text counts, so both are left to them.
#include <cstdint>
#include <optional>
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

enum class Fields { Any, Clock };  // Clock: minutes and seconds after the first field in 0..59
// "m:ss" or "h:mm:ss" (each part trimmed, a signed integer) in milliseconds; nothing for any
// other shape or where the arithmetic would overflow.
std::optional<int64_t> stamp_ms(std::string_view stamp, Fields fields);

}  // namespace tq::transcript_lines
