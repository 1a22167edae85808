#pragma once
// What the meeting-window capture saw during a recording, as the speaker passes read it, and
// the client of the quorvane helper that looks at the window.
//
// quorvane runs for as long as captures are wanted: one command line in ("CAPTURE",
// "CAPTURE_FRAME" or "CAPTURE_SLIDE", then a blank and the query if there is one), one JSON
// line out. The types above the client are header-only so the speaker passes can read them
// without linking meeting awareness.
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

namespace tq::platform {
class Child;
}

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

// JSON forms, keys in their fixed order.
Json to_json(const NameObservation& n);
Json to_json(const VisionObservation& o);
Json to_json(const SlideObservation& s);
// Strict reads: a wrong type, a missing required key, an out-of-range integer or an unknown
// source fails; unknown keys are ignored.
Result<NameObservation> name_from_json(const Json& j);
Result<RawResult> parse_raw_result(std::string_view line);

// The name filter: meeting-app labels and names in the bottom-right corner go.
bool keep_name(const NameObservation& n);

struct QuorvaneOptions {
  std::function<int64_t()> mono_ms;    // monotonic milliseconds of t_ms; nothing: the system's
  int64_t answer_timeout_ms = 30'000;  // an answer line later than this ends the helper
  size_t max_line_bytes = 64u << 20;   // frames come inline as base64: large, but not endless
};

class Quorvane {
 public:
  Quorvane();
  explicit Quorvane(QuorvaneOptions opts);
  ~Quorvane();
  Quorvane(const Quorvane&) = delete;
  Quorvane& operator=(const Quorvane&) = delete;

  Result<CaptureResult> capture(const std::optional<std::string>& query, const std::string& program);
  Result<std::optional<std::vector<uint8_t>>> capture_frame(const std::optional<std::string>& query,
                                                           const std::string& program);
  Result<std::optional<SlideObservation>> capture_slide(const std::optional<std::string>& query,
                                                        const std::string& program);
  // Closes the helper's input and waits for it (killing it when it outlives the answer
  // limit). Never fails.
  void stop();
  void kill();
  void clear();

  struct Answer {
    RawResult result;
    int64_t elapsed_ms = 0;
  };
  // Starts the helper when none runs, sends the line, reads and parses one answer.
  Result<Answer> request(std::string_view command_line, const std::string& program);

  std::vector<VisionObservation> observations;
  std::vector<SlideObservation> slides;

  bool running() const { return child_ != nullptr; }
  // The running helper's pid, -1 when none runs.
  int pid() const;

 private:
  void drop(bool kill_first);
  Result<std::optional<std::string>> read_line();

  QuorvaneOptions opts_;
  std::shared_ptr<platform::Child> child_;
  std::optional<int64_t> spawned_at_;
  std::string buffer_;  // bytes read past the last answer line
};

// The command line for a capture kind and query: CR and LF in the query become spaces, so
// a query can never be read as a second command.
std::string command_line(std::string_view kind, const std::optional<std::string>& query);

}  // namespace tq::vision
