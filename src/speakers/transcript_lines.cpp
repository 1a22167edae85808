#include "speakers/transcript_lines.hpp"

#include "util/text.hpp"

namespace tq::transcript_lines {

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
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view speaker = text::trim(rest.substr(0, colon));
    if (speaker.empty()) continue;
    out.push_back({line.substr(1, close - 1), speaker, text::trim(rest.substr(colon + 1))});
  }
  return out;
}

}  // namespace tq::transcript_lines
