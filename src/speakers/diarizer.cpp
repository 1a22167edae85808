#include "speakers/diarizer.hpp"

#include <algorithm>

namespace tq::diarizer {

std::optional<std::string> best_overlap(int64_t start_ms, int64_t end_ms,
                                        const std::vector<SpeakerSegment>& segments) {
  const SpeakerSegment* best = nullptr;
  int64_t best_overlap_ms = 0;
  for (const auto& s : segments) {
    int64_t ov = std::min(end_ms, s.end_ms) - std::max(start_ms, s.start_ms);
    if (ov < 1) continue;
    if (!best || ov > best_overlap_ms) {
      best = &s;
      best_overlap_ms = ov;
    }
  }
  if (!best) return std::nullopt;
  return best->speaker;
}

}  // namespace tq::diarizer
