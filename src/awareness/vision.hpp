#pragma once
// The client of the quorvane helper that looks at the meeting window.
//
// quorvane runs for as long as captures are wanted: one command line in ("CAPTURE",
// "CAPTURE_FRAME" or "CAPTURE_SLIDE", then a blank and the query if there is one), one JSON
// line out.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vision_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::platform {
class Child;
}

namespace tq::vision {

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
  // A stop holds the client's lock: a helper still running this long after its input closed
  // is killed rather than waited for.
  int64_t exit_wait_ms = 2'000;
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
  // Closes the helper's input and waits briefly for it to exit, then kills and reaps it.
  // Never fails.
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
