#pragma once
// Live partial transcripts: while a recording runs, a worker looks at both growing tracks
// about every six seconds, transcribes what each gained (with a second of overlap), drops
// what it already sent, marks microphone segments that repeat the far side as doubtful and
// sends the rest to the front end as "transcript://partial". Nothing here is stored; the
// meeting's transcript is made afterwards from the track files.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcriber.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/worker.hpp"

namespace tq::streaming {

inline constexpr const char* kThreadName = "tarnquill-streaming";
inline constexpr const char* kPartialEvent = "transcript://partial";
inline constexpr int64_t kWaitStepMs = 100;
inline constexpr int kPassSteps = 60;  // 6 s between passes
inline constexpr uint64_t kOverlapSamples = 16000;
inline constexpr int64_t kHistoryMs = 30000;
inline constexpr int64_t kRepeatToleranceMs = 1000;

// The live-partials worker slot: a stop flag and the thread (shared with other services).
using StreamingSession = WorkerSlot;

enum class Track { Mic, System };
std::string_view track_json(Track t);   // "mic" / "system"
std::string_view track_name(Track t);   // "Mic" / "System"
std::string_view track_label(Track t);  // "You" / "Others"

struct TrackState {
  std::filesystem::path path;
  Track track = Track::Mic;
  std::vector<transcriber::Segment> history;  // emitted, plain label, last 30 s
  uint64_t position = 0;                      // samples read so far
};

struct PartialPayload {
  Track track = Track::Mic;
  std::vector<transcriber::Segment> segments;
  uint64_t window_start_ms = 0;
};
Json to_json(const PartialPayload& p);

// The comparison form of a segment text: whitespace runs made single spaces, lower case,
// trailing sentence marks removed.
std::string normalize_text(std::string_view text);

// Whether a candidate repeats an already emitted segment (same label, starts within 1 s,
// texts equal or one inside the other after normalisation).
bool matches_emitted(const transcriber::Segment& emitted, const transcriber::Segment& candidate);
// The segments of this pass that were not emitted before: the history and the new segments
// merged, then every merged segment that matches no history segment.
std::vector<transcriber::Segment> fresh_segments(const std::vector<transcriber::Segment>& history,
                                                 const std::vector<transcriber::Segment>& found);

using TranscriberRef = SharedRef<transcriber::Transcriber>;

struct WorkerIo {
  std::shared_ptr<Clock> clock = system_clock_ptr();
};

// Starts the worker unless one runs, no path is given or the transcriber has no model.
void start(std::shared_ptr<EventSink> events, StreamingSession& slot, const TranscriberRef& transcriber,
           const std::optional<std::filesystem::path>& mic_path,
           const std::optional<std::filesystem::path>& sys_path, WorkerIo io = {});
// Asks the worker to stop and waits for its final pass.
void stop(StreamingSession& slot);

// The body of the thread "tarnquill-streaming".
void worker_loop(const std::shared_ptr<EventSink>& events, std::vector<TrackState> tracks,
                 const TranscriberRef& transcriber, const StopFlagPtr& stop, const WorkerIo& io = {});

}  // namespace tq::streaming
