#pragma once
// What the meeting-window capture saw during a recording, as the speaker passes read it.
#include <cstdint>
#include <string>
#include <vector>

namespace tq::vision {

// One name seen on screen.
struct NameObservation {
  std::string text;             // the name as read
  bool highlighted = false;     // the tile carried the app's active-speaker highlight
  float highlight_score = 0.0f; // strength of that highlight
  std::string source;           // "ocr" (window text) or "vlm" (tile crop read by pexorin)

  bool operator==(const NameObservation&) const = default;
};

// One look at the meeting window.
struct VisionObservation {
  // Milliseconds since the capture client started its quorvane process (with the first
  // capture of a recording, near its start); compared directly with transcript times.
  int64_t t_ms = 0;
  std::vector<NameObservation> names;  // in the order the capture program reported them

  bool operator==(const VisionObservation&) const = default;
};

}  // namespace tq::vision
