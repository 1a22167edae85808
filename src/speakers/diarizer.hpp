#pragma once
// Speaker diarization of the far-side track.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::diarizer {

// One diarized stretch of a track; times in ms from the start of the track.
struct SpeakerSegment {
  std::string speaker;  // "Speaker N"
  int64_t start_ms = 0;
  int64_t end_ms = 0;

  bool operator==(const SpeakerSegment&) const = default;
};

// The speaker of the segment overlapping [start_ms, end_ms] the most (the first on ties);
// overlaps under 1 ms do not count, so a span touching a segment only at its edge has none.
std::optional<std::string> best_overlap(int64_t start_ms, int64_t end_ms,
                                        const std::vector<SpeakerSegment>& segments);

}  // namespace tq::diarizer
