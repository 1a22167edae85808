#pragma once
// Speaker diarization of one track: filter-bank features, the segmentation and embedding
// models behind a small inference interface, stitching of 10-second windows into speaker
// tracks, seed selection, clustering into numbered speakers and their voiceprints.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/vision_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::diarizer {

// ---- readiness ---------------------------------------------------------------------------

// Readiness of a model family; shared by the transcriber, the diarizer and the notes model.
struct State {
  enum class Kind { idle, downloading, loading, ready, failed };
  Kind kind = Kind::idle;
  float progress = 0.0f;  // downloading only
  std::string message;    // failed only

  static State idle() { return {}; }
  static State downloading(float p) { return {Kind::downloading, p, {}}; }
  static State loading() { return {Kind::loading, 0.0f, {}}; }
  static State ready() { return {Kind::ready, 0.0f, {}}; }
  static State failed(std::string m) { return {Kind::failed, 0.0f, std::move(m)}; }

  bool operator==(const State&) const = default;
};

Json to_json(const State& s);

// ---- shared records ----------------------------------------------------------------------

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

struct ClusterVoiceprint {
  std::string speaker;
  std::vector<float> embedding;  // unit length
  uint64_t windows = 0;
};

struct Turn {
  std::vector<size_t> speakers;  // track indices, ascending, never empty
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const Turn&) const = default;
};

// Segmentation outputs and span embeddings of one recording, filled while it runs and
// read by the final pass. Entries are never removed.
class FeatureCache {
 public:
  std::optional<std::vector<float>> segmentation(uint64_t window_start) const;
  void store_segmentation(uint64_t window_start, std::vector<float> logits);
  std::optional<std::vector<float>> embedding(uint64_t start, uint64_t end) const;
  void store_embedding(uint64_t start, uint64_t end, std::vector<float> v);
  size_t segmentation_count() const;
  size_t embedding_count() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<float>> segmentation_;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<float>> embeddings_;
};

// ---- constants ---------------------------------------------------------------------------

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr uint64_t kWindowSamples = 160000;
inline constexpr uint64_t kHopSamples = 80000;
inline constexpr size_t kFramesPerWindow = 589;
inline constexpr size_t kClasses = 7;
inline constexpr size_t kLocalSpeakers = 3;
inline constexpr size_t kMaxTracks = 24;
inline constexpr double kFrameMs = 16.97792869269949;
inline constexpr size_t kEmbeddingDims = 192;
inline constexpr size_t kMelBins = 80;
inline constexpr size_t kMaxSpeakers = 6;
inline constexpr const char* kSegmentationFile = "segmentation-3.0.onnx";
inline constexpr const char* kEmbeddingFile = "voxceleb_ECAPA512_LM.onnx";
inline constexpr const char* kSegmentationId = "pyannote-segmentation-3.0";
inline constexpr const char* kEmbedderTag = "wespeaker-ecapa512-lm";

// ---- filter bank -------------------------------------------------------------------------

// Kaldi-compatible log mel filter bank: 16 kHz, 25 ms frames every 10 ms (edges snipped),
// no dither, DC removal, pre-emphasis 0.97, Povey window, 512-point FFT, power spectrum,
// 80 triangular mel bins from 20 Hz to Nyquist, log with a floor of FLT_EPSILON.
struct Fbank {
  size_t frames = 0;
  std::vector<float> values;  // frames × 80, frame-major
};
Fbank compute_fbank(std::span<const float> samples);
size_t fbank_frame_count(size_t samples);

// ---- inference ---------------------------------------------------------------------------

// One loaded model: one float tensor in, the first output out.
class InferenceSession {
 public:
  enum class Stage { tensor, run, extract };
  virtual ~InferenceSession() = default;
  // The first output flattened, or nothing when the model has no output. On an error,
  // *failed says which step failed.
  virtual Result<std::optional<std::vector<float>>> run(std::span<const float> input,
                                                        std::span<const int64_t> shape,
                                                        Stage* failed) = 0;
};

// Builds a session from a model file; the error is the runtime's own, and *builder_failed
// tells a failed session builder from a failed load of the file.
using SessionLoader =
    std::function<Result<std::unique_ptr<InferenceSession>>(const std::filesystem::path&,
                                                            bool* builder_failed)>;

// ONNX Runtime sessions (input and output names read from the model).
SessionLoader onnx_session_loader();
int onnx_intra_op_threads();

// ---- tunables ----------------------------------------------------------------------------

float marginal_onset();
int64_t seed_min_ms();
float seed_min_rms();
float cluster_threshold();
float reassign_margin();

// ---- pure helpers ------------------------------------------------------------------------

float cosine_sim(std::span<const float> a, std::span<const float> b);
// Σ a[i]·b[i] over the first n values, in double, summed in a fixed order of four lanes
// (cosine_sim and the clustering share it, so their values agree bit for bit).
double dot_product(const float* a, const float* b, size_t n);
std::vector<float> l2_normalized(std::vector<float> v);

using Span = std::pair<int64_t, int64_t>;
std::vector<Span> split_seed_span(int64_t begin_ms, int64_t end_ms);
std::vector<Span> split_fill_span(int64_t begin_ms, int64_t end_ms);
Span widen_to_min(int64_t begin_ms, int64_t end_ms, int64_t turn_start_ms, int64_t turn_end_ms);

// Frame count of a track of n samples, and the first frame of a window starting at sample w.
size_t frame_count(uint64_t n);
size_t window_first_frame(uint64_t w);

// Local speaker → track (or none) maximising total overlap; each track used once and only
// with an overlap of at least 4 frames. overlap[k][t] counts frames.
std::vector<std::optional<size_t>> best_assignment(const std::vector<std::vector<uint32_t>>& overlap);

// One piece of embedding work chosen from the turns.
struct Piece {
  bool seed = false;
  int64_t begin_ms = 0, end_ms = 0;
  int64_t turn_start_ms = 0, turn_end_ms = 0;
  uint64_t start = 0, end = 0;  // samples (seeds)
};
// Seed and fill selection over turns of a track of n samples.
std::vector<Piece> select_pieces(const std::vector<Turn>& turns, std::span<const float> samples);
// Sample bounds of a span in milliseconds, the end capped at n.
std::pair<uint64_t, uint64_t> span_samples(int64_t begin_ms, int64_t end_ms, uint64_t n);

// The labelled pieces of one fill entry: a short piece between two of one other label takes
// theirs (only with three or more pieces), then touching pieces of one label join.
struct LabeledPiece {
  int64_t begin_ms = 0, end_ms = 0;
  size_t label = 0;
  bool operator==(const LabeledPiece&) const = default;
};
std::vector<LabeledPiece> smooth_fill_pieces(std::vector<LabeledPiece> pieces);

using PairSet = std::vector<std::pair<size_t, size_t>>;
// Average-linkage clustering of seed embeddings under constraints; one label per seed,
// numbered by first appearance.
std::vector<size_t> cluster_seeds(const std::vector<std::vector<float>>& seeds, const PairSet& cannot,
                                  const PairSet& must, size_t cap, const PairSet& hold, float threshold);
std::optional<size_t> nearest_centroid(std::span<const float> v,
                                       const std::vector<std::vector<float>>& centroids);

// ---- the service -------------------------------------------------------------------------

struct Diarization {
  std::vector<SpeakerSegment> segments;
  std::vector<ClusterVoiceprint> voiceprints;
};

// Constraint pairs over seed windows: (gated cannot-link, gated must-link, ungated hold).
struct WindowConstraints {
  PairSet cannot, must, hold;
};
using ConstraintFn = std::function<WindowConstraints(const std::vector<Span>& windows)>;
// Gated cannot- and must-link pairs from highlighted names, and the ungated cannot-link
// pairs as the hold set.
ConstraintFn vision_constraints(const std::vector<vision::VisionObservation>& observations);

class Diarizer {
 public:
  Diarizer();
  explicit Diarizer(SessionLoader loader);

  void set_paths(const std::filesystem::path& segmentation, const std::filesystem::path& embedding);
  State state() const;
  void set_state(State s);
  const std::optional<std::filesystem::path>& segmentation_path() const { return segmentation_path_; }
  const std::optional<std::filesystem::path>& embedding_path() const { return embedding_path_; }

  Status ensure_segmentation();
  Status ensure_embedding();
  bool segmentation_loaded() const;
  bool embedding_loaded() const;

  Result<std::vector<Turn>> segment_turns(std::span<const float> samples, FeatureCache* cache);
  Result<std::vector<float>> compute_embedding(std::span<const float> samples);
  Result<std::vector<float>> embed_span_cached(std::span<const float> all, uint64_t start, uint64_t end,
                                               FeatureCache* cache);
  Result<std::vector<float>> embed_chunk(std::span<const float> samples);
  Status precompute_features(std::span<const float> samples, FeatureCache& cache);

  // The diarization of one track file; the vision observations constrain the clustering.
  Result<Diarization> diarize_with_voiceprints_cached(const std::filesystem::path& track,
                                                      const PairSet& extra_cannot, const PairSet& extra_must,
                                                      const std::vector<vision::VisionObservation>& observations,
                                                      FeatureCache* cache, std::optional<uint64_t> people_bound);
  // The same over samples already in memory, with the constraints derived by `constraints`
  // from the seed windows (none when it is empty).
  Result<Diarization> diarize_samples(std::span<const float> samples, const ConstraintFn& constraints,
                                      const PairSet& extra_cannot, const PairSet& extra_must,
                                      FeatureCache* cache, std::optional<uint64_t> people_bound);

 private:
  SessionLoader loader_;
  std::optional<std::filesystem::path> segmentation_path_;
  std::optional<std::filesystem::path> embedding_path_;
  State state_;
  mutable std::mutex seg_mu_;
  std::unique_ptr<InferenceSession> seg_session_;
  mutable std::mutex emb_mu_;
  std::unique_ptr<InferenceSession> emb_session_;
};

// Same file by bytes, or by path components ignoring redundant separators and "." parts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tq::diarizer
