/*
 * Splits a transcript of "[stamp] speaker: text" lines into parts and converts stamps to
 * milliseconds. The two steps are separate: splitting does not check the stamp, so a caller passes
 * it on for conversion and decides what to do with one that fails.
 */
#include "speakers/transcript_lines.hpp"

#include <charconv>

#include "util/text.hpp"

namespace tq::transcript_lines {

// The returned parts are views into the transcript, whose buffer must outlive them. Lines of
// another shape are skipped.
std::vector<Line> split(std::string_view transcript) {
  std::vector<Line> out;
  size_t b = 0;
  while (b <= transcript.size()) {
    size_t e = transcript.find('\n', b);
    std::string_view raw = transcript.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    b = e == std::string_view::npos ? transcript.size() + 1 : e + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    std::string_view rest = text::trim_start(line.substr(close + 1));
    // The first colon after the bracket ends the speaker, so later ones, as in "at 10:30", stay in
    // the text.
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view speaker = text::trim(rest.substr(0, colon));
    if (speaker.empty()) continue;
    out.push_back({line.substr(1, close - 1), speaker, text::trim(rest.substr(colon + 1))});
  }
  return out;
}

namespace {

std::optional<int64_t> parse_int(std::string_view s) {
  s = text::trim(s);
  // One optional sign; from_chars itself takes "-" only.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool mul_add(int64_t a, int64_t m, int64_t b, int64_t& out) {
  int64_t t;
  return !__builtin_mul_overflow(a, m, &t) && !__builtin_add_overflow(t, b, &out);
}

}  // namespace

std::optional<int64_t> stamp_ms(std::string_view stamp, Fields fields) {
  int64_t v[3];
  size_t n = 0, b = 0;
  for (;;) {
    const size_t c = stamp.find(':', b);
    // Rejects a fourth field before it could be written past v.
    if (n == 3) return std::nullopt;
    auto part = parse_int(stamp.substr(b, c == std::string_view::npos ? std::string_view::npos : c - b));
    if (!part) return std::nullopt;
    v[n++] = *part;
    if (c == std::string_view::npos) break;
    b = c + 1;
  }
  if (n < 2) return std::nullopt;
  // The first field has no upper limit: "75:10" is 4,510 s, while "1:75" is refused.
  if (fields == Fields::Clock)
    for (size_t i = 1; i < n; ++i)
      if (v[i] < 0 || v[i] > 59) return std::nullopt;
  int64_t secs = v[0];
  for (size_t i = 1; i < n; ++i)
    if (!mul_add(secs, 60, v[i], secs)) return std::nullopt;
  int64_t ms;
  if (!mul_add(secs, 1000, 0, ms)) return std::nullopt;
  return ms;
}

}  // namespace tq::transcript_lines
