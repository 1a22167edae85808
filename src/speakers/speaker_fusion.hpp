#pragma once
// Vision evidence (highlighted speaker tiles) as help for diarization: pairwise constraints
// on seed windows before clustering, and splitting of merged clusters afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vision_types.hpp"
#include "speakers/diarizer.hpp"

namespace tq::speaker_fusion {

// A seed window's span.
struct Window {
  int64_t begin_ms = 0;
  int64_t end_ms = 0;
};

// (i, j) with i < j, indices into the windows.
using WindowPair = std::pair<size_t, size_t>;

struct WindowPairs {
  std::vector<WindowPair> cannot_link;  // ascending, no duplicates
  std::vector<WindowPair> must_link;    // ascending, no duplicates

  bool operator==(const WindowPairs&) const = default;
};

// "Speaker " followed by one or more ASCII digits.
bool is_numbered_label(std::string_view label);

// Windows showing one and the same highlighted name must link; windows showing two different
// ones cannot. Not gated by the vision switch.
WindowPairs window_pairs(const std::vector<Window>& windows,
                         const std::vector<vision::VisionObservation>& observations);
// window_pairs when vision binding is on; empty sets (and a log line) when it is off.
WindowPairs constrain_windows(const std::vector<Window>& windows,
                              const std::vector<vision::VisionObservation>& observations);

// Numbered speakers whose speech showed two or more well-supported highlighted names are
// split into those names, segment by segment (only with vision binding on).
std::vector<diarizer::SpeakerSegment> split_clusters_by_vision(
    const std::vector<diarizer::SpeakerSegment>& segments,
    const std::vector<vision::VisionObservation>& observations);

// Distinct labels that are neither numbered nor track labels, in order of first appearance.
std::vector<std::string> resolved_names(const std::vector<diarizer::SpeakerSegment>& segments);

}  // namespace tq::speaker_fusion
