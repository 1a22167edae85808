#pragma once
// Speech recognition: the one owner of the speech model, its decoding passes, the two-track
// assembly of a finished recording and the gates that keep echo and invented text out of it.
// The model runs behind SpeechEngine so the logic above it can be driven by a scripted fake.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transcript_types.hpp"
#include "speakers/diarizer.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

struct whisper_full_params;

namespace tq::transcriber {

// ---- speech engine seam -------------------------------------------------------------------

// A segment as the engine reports it: times in 10 ms units from the start of the buffer.
struct EngineSegment {
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::string text;
};

struct DecodeOptions {
  std::optional<std::string> language;  // absent: the model detects it
  std::optional<std::string> prompt;    // absent: no initial prompt
  int threads = 1;
};

struct LanguageGuess {
  std::string code;
  float probability = 0;
};

// One loaded model. Every call runs on a fresh decoding state; callers serialise calls.
class SpeechContext {
 public:
  virtual ~SpeechContext() = default;
  // Errors carry the contexts "create_state", "whisper full inference" or "segment_text".
  virtual Result<std::vector<EngineSegment>> full(std::span<const float> samples,
                                                  const DecodeOptions& options) = 0;
  // Mel spectrogram of the window and language detection at offset 0: the top language.
  virtual Result<LanguageGuess> detect_language(std::span<const float> samples, int threads) = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Errors carry the context "WhisperContext::new".
  virtual Result<std::shared_ptr<SpeechContext>> load(const std::filesystem::path& model) = 0;
};

// whisper.cpp: default context parameters (GPU on, flash attention off, device 0).
std::shared_ptr<SpeechEngine> whisper_engine();

// The decoding parameters every pass uses, pinned in full (greedy, best-of 1, temperature 0
// with 0.2 fallback steps, blank and non-speech suppression, no printing). The strings must
// outlive the parameters; null means none / automatic detection.
whisper_full_params whisper_pass_params(const char* language, const char* prompt, int threads);

// Threads for decoding: all but one core the process may run on (its affinity mask), at
// least two; 3 when the count is unknown. Passes are serialised process-wide, and the final
// transcription runs after diarization, so ONNX Runtime (which the diarizer caps at
// min(cores / 2, 4) intra-op threads) meets a pass only when live partials decode during the
// incremental worker's feature pre-computation; the spare core is kept for that. Both counts
// are set explicitly rather than left to the libraries' defaults.
//
// On a busy machine (a call, a build) all-but-one collapses: the library's workers meet at a
// spinning barrier after every operation, so one worker waiting for a core stalls the rest.
// The count therefore leaves out the cores other processes keep busy just before the pass:
// all cores less the busy ones elsewhere, less one, between 2 and all-but-one.
int decode_threads();
int decode_threads_for(std::optional<unsigned> available_parallelism, std::optional<unsigned> busy_elsewhere);
// Cores other processes kept busy over the last 100 ms (a look taken within the last 2 s is
// reused); absent when the kernel's counts cannot be read.
std::optional<unsigned> busy_cores_elsewhere();

// ---- single passes -------------------------------------------------------------------------

// One decoding pass over the buffer: segment times relative to it, labels empty, stock
// phrases that models invent on silence dropped.
Result<std::vector<Segment>> run_whisper(SpeechContext& context, std::span<const float> samples,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& prompt);

bool is_hallucination_phrase(std::string_view text);
// "[mm:ss] Label: text" lines (h:mm:ss from one hour on), blank texts skipped.
std::string render_segments(const std::vector<Segment>& segments);

// ---- two-track transcription ---------------------------------------------------------------

// Cosine similarity of a stretch of microphone audio to the owner's voiceprint; nothing when
// no embedding can be made. An empty function means no owner check.
using OwnerSimilarity = std::function<std::optional<float>(std::span<const float>)>;

// A track whose start was already transcribed in chunks during the recording.
struct TrackTail {
  std::vector<Segment> segments;  // chunk segments, times from the start of the recording
  std::vector<float> samples;     // the whole track (the microphone's echo-suppressed if so)
  uint64_t consumed = 0;          // samples covered by the chunk segments
};

using Turns = std::optional<std::vector<diarizer::SpeakerSegment>>;

class Transcriber {
 public:
  explicit Transcriber(std::shared_ptr<SpeechEngine> engine = whisper_engine());
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  void set_model_path(const std::filesystem::path& path);
  void set_language(const std::optional<std::string>& language);
  void set_initial_prompt(const std::optional<std::string>& prompt);
  Status ensure_loaded();
  // Drops the model and its selection; the state goes back to idle.
  void unload();

  // Readiness shown to the front end; the model-preparation command writes it.
  diarizer::State state() const;
  void set_state(diarizer::State state);
  std::optional<std::string> language() const;
  std::optional<std::string> initial_prompt() const;
  std::optional<std::filesystem::path> model_path() const;
  bool is_loaded() const;

  // One pass; times shifted by offset_ms, every label set to label.
  Result<std::vector<Segment>> transcribe_samples(std::span<const float> samples, int64_t offset_ms,
                                                  std::string_view label);

  // Both track files read whole, echo suppressed, each decoded in one pass.
  Result<std::vector<Segment>> transcribe_two_track_segments(
      const std::optional<std::filesystem::path>& mic_path,
      const std::optional<std::filesystem::path>& sys_path, const Turns& turns,
      const OwnerSimilarity& owner);
  // The same over tracks already in memory (absent: no such track).
  Result<std::vector<Segment>> transcribe_two_track_samples(std::optional<std::vector<float>> mic,
                                                            std::optional<std::vector<float>> sys,
                                                            const Turns& turns,
                                                            const OwnerSimilarity& owner);

  // Only the tails after the chunks are decoded and joined to the chunk segments.
  Result<std::vector<Segment>> transcribe_incremental_finalize(
      const std::optional<TrackTail>& mic, const std::optional<TrackTail>& sys,
      bool echo_suppression_applied, int64_t echo_delay_ms, const Turns& turns,
      const OwnerSimilarity& owner);

 private:
  // Requires context_mu_.
  Result<std::shared_ptr<SpeechContext>> loaded_locked();

  std::shared_ptr<SpeechEngine> engine_;
  mutable std::mutex path_mu_;  // innermost; guards the path and the state
  std::optional<std::filesystem::path> model_path_;
  diarizer::State state_;
  // Held for whole decoding passes (both tracks of a final transcription).
  mutable std::mutex context_mu_;
  std::shared_ptr<SpeechContext> context_;
  mutable std::mutex language_mu_;
  std::optional<std::string> language_;
  mutable std::mutex prompt_mu_;
  std::optional<std::string> initial_prompt_;
};

// The language of the more voiced track, from up to 30 s after its first voiced frame;
// nothing (automatic detection per pass) below probability 0.5 or on any failure.
std::optional<std::string> detect_language(SpeechContext& context,
                                           std::optional<std::span<const float>> mic,
                                           std::optional<std::span<const float>> sys);

// One pass over a whole track, every segment labelled by sys_segment_label.
Result<std::vector<Segment>> transcribe_track(SpeechContext& context, std::span<const float> samples,
                                              const Turns& turns,
                                              const std::optional<std::string>& language,
                                              const std::optional<std::string>& prompt);
std::string sys_segment_label(int64_t start_ms, int64_t end_ms, const Turns& turns);
// At most -60 dBFS overall with at most 5 % active frames; logged when silent.
bool track_is_silent(std::span<const float> samples, std::string_view track_name);
void merge_repeated_segments(std::vector<Segment>& segments);
std::vector<Segment> finish_two_track(std::vector<Segment> segments,
                                      std::optional<std::span<const float>> mic,
                                      std::optional<std::span<const float>> sys,
                                      bool echo_suppression_applied, int64_t echo_delay_ms,
                                      const OwnerSimilarity& owner);

// Echo-suppressed microphone (or the raw one when suppression removed nothing measurable)
// and the estimated echo delay in ms. The microphone track is handed over: the raw one is
// given back as it came, never copied (an hour of track is some 230 MB).
std::pair<std::vector<float>, int64_t> aec_mic_prepass(std::vector<float> mic, std::span<const float> sys);

// ---- echo and fabrication gates ------------------------------------------------------------

enum class EchoKind {
  InSilent = 0,       // far side silent around the segment
  GenuineRun = 1,     // >= 800 ms of voiced mic while the far side was silent
  Echo = 2,           // the mic envelope follows the far side
  Uncorrelated = 3,   // far side active, the mic does not follow it
  TextFallback = 4,   // undecided: the text test decides
  Unverified = 5,     // at least half inside a dead stretch of the system track
};
std::string_view echo_kind_name(EchoKind kind);

struct EchoVerdict {
  EchoKind kind = EchoKind::TextFallback;
  std::optional<float> correlation;
  int64_t lag_ms = 0;
  int64_t silent_run_ms = 0;
  float far_level_dbfs = -120.0f;
  float far_coverage = 0.0f;
};

using DeadSpans = std::vector<std::pair<uint64_t, uint64_t>>;

// One verdict per segment; empty when TARNQUILL_ECHO_GATES switches them off.
std::vector<EchoVerdict> echo_gate_verdicts(const std::vector<Segment>& segments,
                                            std::span<const float> mic, std::span<const float> sys,
                                            bool echo_suppression_applied, int64_t echo_delay_ms,
                                            const DeadSpans& dead_spans);
std::vector<bool> owner_gate_flags(const std::vector<Segment>& segments, std::span<const float> mic,
                                   const OwnerSimilarity& owner);

struct OtherSideItem {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string text;
};
bool you_is_bleed(int64_t start_ms, int64_t end_ms, std::string_view text,
                  const std::vector<OtherSideItem>& others);

std::vector<Segment> drop_fabricated_sys_segments(const std::vector<Segment>& segments,
                                                  std::span<const float> sys,
                                                  float fabrication_dbfs, float repeat_dbfs);

std::string comparison_text(std::string_view text);
std::vector<std::string> text_words(std::string_view text);
std::vector<std::string> word_set(std::string_view text);  // sorted, distinct
float text_similarity(std::string_view a, std::string_view b);
unsigned shared_content_words(std::string_view a, std::string_view b);
bool is_stock_phrase(std::string_view text);
extern const std::vector<std::string_view> CONTENT_STOP_WORDS;

// (level of the whole buffer in dBFS, share of 100 ms frames above -60 dBFS in percent).
std::pair<float, float> track_activity_report(std::span<const float> samples);
int64_t voiced_ms(std::span<const float> samples, float threshold_dbfs);
float segment_rms_dbfs(std::span<const float> samples, int64_t start_ms, int64_t end_ms);
std::vector<std::pair<int64_t, int64_t>> owner_enroll_clean_ranges(const std::vector<Segment>& segments);

// A numeric tunable: the default unless set, a number, and inside [low, high].
float env_f32(const char* name, float low, float high, float fallback);

}  // namespace tq::transcriber
