#pragma once
// The meeting-window autocapture worker: while a recording runs it looks at the meeting
// window every 3 s through the quorvane client, records each look, and within a budget has
// the vision-language model read the roster from a full frame and the active speaker's tile,
// so the finalisation can put names to speakers. It tells the live view how vision fares
// ("vision://status") and hands back a summary when stopped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "awareness/vision.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tq::vision_worker {

inline constexpr const char* kStatusEvent = "vision://status";
inline constexpr const char* kVlmModelFile = "Qwen2-VL-2B-Instruct-Q4_K_M.gguf";
inline constexpr const char* kVlmProjectorFile = "mmproj-Qwen2-VL-2B-Instruct-f16.gguf";

struct VisionStatusPayload {
  std::string state;  // "vlm_unavailable", "capture_failed", "no_signal" or "ok"
  std::optional<std::string> window_app;
  std::optional<std::string> detail;
  Json to_json() const;
};

struct VisionSummary {
  std::optional<std::string> window_app;   // the last one any capture reported
  std::optional<vision::WindowInfo> window;  // facts of the last capture that had them
  uint64_t passes = 0;
  uint64_t tiles_detected = 0;
  uint64_t vlm_attempts = 0;
  uint64_t vlm_usable = 0;
  uint64_t unique_names = 0;
  uint64_t roster_names = 0;
  uint64_t roster_reads = 0;
  uint64_t window_changes = 0;
  bool vlm_available = false;

  bool operator==(const VisionSummary&) const = default;
};

// "VISION SUMMARY: …": where the window was, the counts, and a verdict.
std::string summary_line(const VisionSummary& s);

struct VlmPaths {
  std::filesystem::path model, projector;
};

// The quorvane client as the worker uses it: each call holds the client's lock for that call
// alone.
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual Result<vision::CaptureResult> capture() = 0;
  virtual Result<std::optional<std::vector<uint8_t>>> capture_frame() = 0;
  virtual void append_observation(const vision::VisionObservation& o) = 0;
};

// The vision-language name reader.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::vector<std::string>> read_roster(const std::vector<uint8_t>& frame, const VlmPaths& vlm) = 0;
  virtual Result<std::optional<std::string>> read_tile(const std::vector<uint8_t>& crop, const VlmPaths& vlm) = 0;
};

// The real ones: the shared client with the helper's path, and pexorin.
std::shared_ptr<Capturer> client_capturer(SharedRef<vision::Quorvane> client, std::string program);
std::shared_ptr<Reader> pexorin_reader();

using Observations = std::vector<vision::VisionObservation>;
using Roster = std::vector<std::string>;

// Everything one run is given.
struct Inputs {
  std::shared_ptr<Capturer> client;
  std::shared_ptr<Reader> reader;
  SharedRef<Observations> observations;
  SharedRef<Roster> roster;
  std::optional<VlmPaths> vlm;
  EventSink* events = nullptr;  // nothing: no event; must outlive the run
  std::shared_ptr<Clock> clock;  // the pauses; nothing: the system clock
};

// The worker's slot: its stop flag, its thread and the cell the thread leaves its summary in.
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  bool running() const { return thread_.has_value(); }

 private:
  friend void start(Worker&, Inputs);
  friend std::optional<VisionSummary> stop(Worker&);
  StopFlagPtr flag_ = std::make_shared<StopFlag>();
  std::optional<std::thread> thread_;
  std::shared_ptr<std::optional<VisionSummary>> result_;
};

// Starts "tarnquill-vision" unless a worker already runs (then logs and changes nothing).
// Empties the observations and the roster first.
void start(Worker& slot, Inputs in);
// The same with the real client and reader.
void start(Worker& slot, SharedRef<vision::Quorvane> client, SharedRef<Observations> observations,
           SharedRef<Roster> roster, std::string program, std::optional<VlmPaths> vlm, EventSink* events);
// Stops the worker, waiting for the pass in progress, and answers its summary; nothing when
// no thread ran.
std::optional<VisionSummary> stop(Worker& slot);

// The model and projector in the model cache, or nothing (logged).
std::optional<VlmPaths> resolve_vlm_paths();
std::optional<VlmPaths> resolve_vlm_paths(const std::filesystem::path& app_data_dir);

// The thread's body.
VisionSummary worker_loop(Inputs in, StopFlagPtr stop);

void emit_status(EventSink* events, std::string state, std::optional<std::string> window_app,
                 std::optional<std::string> detail);
void record_vlm_name(Capturer& client, const SharedRef<Observations>& observations, const std::string& name,
                     const vision::Rect& ring, int64_t t, const std::optional<std::string>& window_app,
                     const std::optional<std::string>& window_title, float ring_score);
// Appends the names the roster lacks (compared ASCII-case-blind); answers how many.
size_t merge_roster_names(Roster& roster, const std::vector<std::string>& names);

}  // namespace tq::vision_worker
