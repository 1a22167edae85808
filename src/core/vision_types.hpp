#pragma once
// What the meeting-window capture saw during a recording, as the speaker passes read it.
// Header-only, so the speaker passes can read them without linking meeting awareness.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::vision {

// x, y, width, height as fractions of the captured frame.
using Rect = std::array<float, 4>;

// One name seen on screen. Fields after `source` came later: aggregate initialisers of the
// first four stay valid.
struct NameObservation {
  std::string text;             // the name as read
  bool highlighted = false;     // the tile carried the app's active-speaker highlight
  float highlight_score = 0.0f; // strength of that highlight
  std::string source = "ocr";   // "ocr" (read by quorvane) or "vlm" (tile crop read by pexorin)
  float confidence = 0.0f;      // reading confidence
  Rect bbox{};                  // the label
  Rect tile{};                  // the participant tile; zero width or height: none

  bool operator==(const NameObservation&) const = default;
};

// One look at the meeting window.
struct VisionObservation {
  // Milliseconds since the capture client started its quorvane process (with the first
  // capture of a recording, near its start); compared directly with transcript times.
  int64_t t_ms = 0;
  std::vector<NameObservation> names;  // in the order the capture program reported them
  std::optional<std::string> window_app = std::nullopt;
  std::optional<std::string> window_title = std::nullopt;

  bool operator==(const VisionObservation&) const = default;
};

// One new slide text.
struct SlideObservation {
  int64_t t_ms = 0;
  std::optional<std::string> window_app;
  std::optional<std::string> window_title;
  std::string text;

  bool operator==(const SlideObservation&) const = default;
};

// The captured window as quorvane describes it; every part may be missing.
struct RawWindow {
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<uint32_t> display_index;  // from 1; 0 reads as unknown
  std::optional<uint32_t> display_count;
  std::optional<bool> display_is_main;
  std::optional<int64_t> display_id;
  std::optional<int64_t> window_area;
  std::optional<float> window_score;
  std::optional<bool> window_locked;

  bool operator==(const RawWindow&) const = default;
};

// The window facts of a capture whose window named its display.
struct WindowInfo {
  int64_t display_id = 0;
  int64_t window_area = 0;
  uint32_t display_index = 0;
  uint32_t display_count = 0;
  float window_score = 0.0f;
  bool display_is_main = false;
  bool window_locked = false;

  bool operator==(const WindowInfo&) const = default;
};

// One answer line.
struct RawResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<RawWindow> window;
  std::optional<std::vector<NameObservation>> names;
  std::optional<std::string> text;
  std::optional<std::string> ring_crop;
  std::optional<Rect> ring_rect;
  std::optional<float> ring_score;
  std::optional<std::string> full_frame;
};

// What capture gives its caller.
struct CaptureResult {
  std::vector<NameObservation> names;  // after the name filter
  std::optional<std::string> window_app, window_title;
  int64_t t_ms = 0;
  std::optional<std::vector<uint8_t>> ring_png;
  Rect ring_rect{};
  float ring_score = 0.0f;
  std::optional<WindowInfo> window;
};

}  // namespace tq::vision
