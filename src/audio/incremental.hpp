#pragma once
// Chunked transcription while a recording runs. A worker transcribes both growing tracks in
// fixed-length chunks cut at a quiet point, keeps the microphone track cleaned of far-side
// echo as it grows, and fills the diarizer's feature cache for the system track. At stop,
// prepare_finalize says whether that work still fits the recording being finalised, so that
// only the tails after the last chunks need decoding. Any doubt invalidates the state; the
// finalisation then transcribes offline.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/aec.hpp"
#include "audio/transcriber.hpp"
#include "speakers/diarizer.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/clock.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"
#include "util/worker.hpp"

namespace tq::incremental {

inline constexpr const char* kThreadName = "tarnquill-incremental";

// Echo canceller phase of a recording.
struct AecPhase {
  enum class Kind { off, waiting_for_bootstrap, running };
  Kind kind = Kind::off;
  std::optional<aec::EchoCanceller> canceller;  // running only

  static AecPhase off() { return {}; }
  static AecPhase waiting() { return {Kind::waiting_for_bootstrap, std::nullopt}; }
  static AecPhase running(aec::EchoCanceller c) { return {Kind::running, std::move(c)}; }
  bool is_running() const { return kind == Kind::running && canceller.has_value(); }
};

// What the worker read of one track from its first sample on, exactly as a whole read of the
// file gives it, so the finalisation only has to read what came after.
struct TrackPrefix {
  std::vector<float> samples;
  uint64_t device = 0, inode = 0;  // the file they were read from
};

struct IncState {
  std::optional<std::string> reason;  // why the state is invalid; absent while valid
  std::optional<std::string> mic_path;
  std::vector<transcriber::Segment> mic_segments;  // label "You"
  uint64_t mic_consumed = 0;                       // samples covered by mic_segments
  uint32_t mic_chunks = 0;
  std::optional<std::string> sys_path;
  std::vector<transcriber::Segment> sys_segments;  // empty label
  uint64_t sys_consumed = 0;
  uint32_t sys_chunks = 0;
  std::optional<std::filesystem::path> model_path;  // selected at record start
  std::optional<std::string> language;             // normalised; absent = automatic
  AecPhase aec;
  std::vector<float> cleaned_mic;  // echo-suppressed mic from sample 0 to the canceller's position
  std::vector<bool> chunk_cleaned;  // per mic chunk done while the canceller ran: cleaned samples used
  int64_t aec_delay_ms = 0;
  std::shared_ptr<diarizer::FeatureCache> feature_cache = std::make_shared<diarizer::FeatureCache>();
  bool valid = false;
  // Handed over by the worker when it leaves.
  TrackPrefix mic_prefix, sys_prefix;

  static IncState invalid(std::string reason);
  // Logs the first reason only; a later one replaces it silently.
  void invalidate(std::string reason);
};

// The state shared by the worker and the finalisation, behind its blocking lock.
using SharedState = std::shared_ptr<Locked<IncState>>;

struct FinalizeInputs {
  bool echo_suppression_applied = false;
  int64_t echo_delay_ms = 0;
  std::optional<transcriber::TrackTail> mic;
  std::optional<transcriber::TrackTail> sys;
  double aec_finish_secs = 0;  // spent finishing echo suppression
};

using TranscriberRef = SharedRef<transcriber::Transcriber>;
using DiarizerRef = SharedRef<diarizer::Diarizer>;

// How the worker waits and reads the growing tracks; tests pace the one and fault the other.
struct WorkerIo {
  std::shared_ptr<Clock> clock = system_clock_ptr();
  std::function<Result<transcriber::LivePcm>(const std::filesystem::path&, uint64_t)> read_live =
      transcriber::read_live_pcm;
};

// The incremental slot's value: the worker's stop flag and thread, and the state.
struct IncrementalSession {
  IncrementalSession();
  WorkerSlot worker;
  SharedState state;
};

// TARNQUILL_INC_CHUNK_SECS in samples: 60 s by default, clamped to 10..300 s.
uint64_t chunk_samples();
// TARNQUILL_FORCE_OFFLINE is exactly "true", "TRUE", "yes" or "1".
bool force_offline();

// Samples a 16-bit track file holds after its 44-byte header; 0 when it cannot be examined.
uint64_t track_samples(const std::filesystem::path& path);

struct Chunk {
  std::vector<transcriber::Segment> segments;  // times from the start of the recording
  uint64_t consumed = 0;                       // samples the segments cover
};

// Where a chunk of count samples is cut: the centre of the quietest 300 ms in its last 10 s.
uint64_t quiet_cut(std::span<const float> samples, uint64_t count);

// Decodes the first count samples (a chunk beginning at track sample cursor) up to a quiet
// cut, and drops trailing segments the cut may have split so the next chunk redoes them.
Result<Chunk> transcribe_with_cut(const TranscriberRef& transcriber, std::span<const float> samples,
                                  uint64_t count, uint64_t cursor, std::string_view label);
// One chunk of the track file from cursor; fails when fewer than chunk samples are there.
Result<Chunk> transcribe_chunk(const TranscriberRef& transcriber, const std::filesystem::path& path,
                               uint64_t cursor, uint64_t chunk, std::string_view label,
                               const WorkerIo& io = {});

// The body of the thread "tarnquill-incremental".
void worker_loop(const TranscriberRef& transcriber, const DiarizerRef& diarizer, const SharedState& state,
                 const StopFlagPtr& stop, const WorkerIo& io = {});

// Record start's step, called while the caller holds the incremental slot: installs a valid
// state and starts the worker, or stores why the recording will be transcribed offline.
void start(IncrementalSession& session, const TranscriberRef& transcriber, const DiarizerRef& diarizer,
           const std::optional<std::filesystem::path>& mic_path,
           const std::optional<std::filesystem::path>& sys_path, WorkerIo io = {});
// Sets the flag and joins the worker; the state stays for the finalisation.
void stop(IncrementalSession& session);
// The finalisation's hand-over: the recording's state, with "already finalized" left behind.
SharedState take_state(IncrementalSession& session);

// Whether the chunks can be reused for this recording; the caller holds the state's lock.
// On success the state's paths and echo canceller are taken out of it. A failure's message
// is the reason the finalisation falls back to offline transcription.
Result<FinalizeInputs> prepare_finalize(IncState& state, const std::optional<std::filesystem::path>& mic_path,
                                        const std::optional<std::filesystem::path>& sys_path,
                                        const std::optional<std::filesystem::path>& model_path,
                                        const std::optional<std::string>& language);

}  // namespace tq::incremental
