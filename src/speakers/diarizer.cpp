/*
 * Turns 16 kHz samples into speaker turns and voice embeddings with two ONNX models. segment_turns
 * slides the segmentation model over the audio and joins each window's speakers into tracks that
 * last across windows; select_pieces cuts the turns into spans, and embed_span_cached gives a
 * span's unit-length vector. precompute_features chains the three on the settled part of the audio
 * and leaves the results in a FeatureCache for later calls. Paths come first through set_paths,
 * then ensure_segmentation or ensure_embedding must load a session before it is run. Each session
 * has its own mutex, which is held while its model runs.
 */
#include "speakers/diarizer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::diarizer {

// ---- readiness ---------------------------------------------------------------------------

Json to_json(const State& s) {
  Json j = Json::object();
  switch (s.kind) {
    case State::Kind::idle: j["kind"] = "idle"; break;
    case State::Kind::downloading:
      j["kind"] = "downloading";
      j["progress"] = json::from_f32(s.progress);
      break;
    case State::Kind::loading: j["kind"] = "loading"; break;
    case State::Kind::ready: j["kind"] = "ready"; break;
    case State::Kind::failed:
      j["kind"] = "failed";
      j["message"] = s.message;
      break;
  }
  return j;
}

std::optional<std::string> best_overlap(int64_t start_ms, int64_t end_ms,
                                        const std::vector<SpeakerSegment>& segments) {
  const SpeakerSegment* best = nullptr;
  int64_t best_ov = 0;
  for (const auto& s : segments) {
    // The shared time is the earlier end minus the later start, and is negative when the two do
    // not meet. For 1000 to 2000 against 1500 to 2600 it is 2000 - 1500 = 500 ms.
    const int64_t ov = std::min(end_ms, s.end_ms) - std::max(start_ms, s.start_ms);
    if (ov < 1) continue;
    // The strict comparison lets the earlier segment win a tie.
    if (!best || ov > best_ov) {
      best = &s;
      best_ov = ov;
    }
  }
  if (!best) return std::nullopt;
  return best->speaker;
}

// ---- feature cache -----------------------------------------------------------------------

std::optional<std::vector<float>> FeatureCache::segmentation(uint64_t w) const {
  std::lock_guard lock(mu_);
  auto it = segmentation_.find(w);
  if (it == segmentation_.end()) return std::nullopt;
  // Hands out a copy made under the lock, so the caller may move from it while other threads
  // store.
  return it->second;
}
void FeatureCache::store_segmentation(uint64_t w, std::vector<float> logits) {
  std::lock_guard lock(mu_);
  segmentation_[w] = std::move(logits);
}
std::optional<std::vector<float>> FeatureCache::embedding(uint64_t start, uint64_t end) const {
  std::lock_guard lock(mu_);
  // The key is the exact pair of sample positions; a span shifted by one sample is a miss.
  auto it = embeddings_.find({start, end});
  if (it == embeddings_.end()) return std::nullopt;
  return it->second;
}
void FeatureCache::store_embedding(uint64_t start, uint64_t end, std::vector<float> v) {
  std::lock_guard lock(mu_);
  embeddings_[{start, end}] = std::move(v);
}
size_t FeatureCache::segmentation_count() const {
  std::lock_guard lock(mu_);
  return segmentation_.size();
}
size_t FeatureCache::embedding_count() const {
  std::lock_guard lock(mu_);
  return embeddings_.size();
}

// ---- tunables ----------------------------------------------------------------------------

namespace {
// A float tunable inside (lo, hi] or [lo, hi) as the flags say; the fallback otherwise.
float float_tunable(const char* name, float fallback, float lo, bool lo_open, float hi, bool hi_open) {
  auto v = env::get_double(name);
  if (!v) return fallback;
  // Finiteness is tested after the cast, because a double too large for a float may turn into
  // infinity.
  const float f = static_cast<float>(*v);
  if (!std::isfinite(f)) return fallback;
  if (lo_open ? !(f > lo) : !(f >= lo)) return fallback;
  if (hi_open ? !(f < hi) : !(f <= hi)) return fallback;
  return f;
}
}  // namespace

// The range is (0, 1]: a setting of 0 falls back to 0.25, while 1 is accepted. segment_turns
// relies on the value being above zero.
float marginal_onset() { return float_tunable("TARNQUILL_DIAR_MARGINAL_ONSET", 0.25f, 0.0f, true, 1.0f, false); }
int64_t seed_min_ms() {
  auto v = env::get_int("TARNQUILL_DIAR_SEED_MIN_MS");
  return (v && *v > 0) ? *v : 600;
}
float seed_min_rms() { return float_tunable("TARNQUILL_DIAR_SEED_MIN_RMS", 0.0f, 0.0f, false, 1.0f, true); }
float cluster_threshold() { return float_tunable("TARNQUILL_DIAR_THRESHOLD", 0.38f, 0.0f, true, 1.0f, false); }
float reassign_margin() { return float_tunable("TARNQUILL_DIAR_REASSIGN_MARGIN", 0.05f, 0.0f, false, 1.0f, false); }

// ---- pure helpers ------------------------------------------------------------------------

double dot_product(const float* a, const float* b, size_t n) {
  // Four running sums in double, then the leftovers: for n = 10 the first loop takes items 0 to 7
  // and the second takes 8 and 9. Floating-point addition depends on order, so regrouping the sums
  // can change the last bits of a similarity.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * b[i];
    s1 += static_cast<double>(a[i + 1]) * b[i + 1];
    s2 += static_cast<double>(a[i + 2]) * b[i + 2];
    s3 += static_cast<double>(a[i + 3]) * b[i + 3];
  }
  double s = (s0 + s1) + (s2 + s3);
  for (; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

float cosine_sim(std::span<const float> a, std::span<const float> b) {
  // Vectors of different length are compared over their common front part. An empty or all-zero
  // one gives 0 instead of dividing by zero.
  const size_t m = std::min(a.size(), b.size());
  if (m == 0) return 0.0f;
  const double na = dot_product(a.data(), a.data(), m), nb = dot_product(b.data(), b.data(), m);
  if (na == 0.0 || nb == 0.0) return 0.0f;
  return static_cast<float>(dot_product(a.data(), b.data(), m) / (std::sqrt(nb) * std::sqrt(na)));
}

std::vector<float> l2_normalized(std::vector<float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  // An all-zero vector has no direction and is returned as it came.
  if (s > 0.0) {
    const double n = std::sqrt(s);
    for (float& x : v) x = static_cast<float>(x / n);
  }
  return v;
}

namespace {
// Cuts a span into equal pieces, their number rounded up and the last one taking the remainder.
// With both limits at 1000, 0 to 2500 gives (2500 + 999) / 1000 = 3 pieces of 2500 / 3 = 833 ms: 0
// to 833, 833 to 1666 and 1666 to 2500.
std::vector<Span> split_even(int64_t b, int64_t e, int64_t keep_whole, int64_t piece) {
  const int64_t d = e - b;
  if (d <= keep_whole) return {{b, e}};
  const int64_t c = (d + piece - 1) / piece;
  const int64_t len = d / c;
  std::vector<Span> out;
  out.reserve(static_cast<size_t>(c));
  for (int64_t i = 0; i < c; ++i) out.emplace_back(b + i * len, i + 1 == c ? e : b + (i + 1) * len);
  return out;
}
}  // namespace

// Up to 8 s stays whole. A span of 12000 ms gives (12000 + 4999) / 5000 = 3 pieces of 4000 ms.
std::vector<Span> split_seed_span(int64_t b, int64_t e) { return split_even(b, e, 8000, 5000); }
std::vector<Span> split_fill_span(int64_t b, int64_t e) { return split_even(b, e, 1000, 1000); }

// Grows a short piece to 400 ms around its middle, then slides it back inside its turn. For 1000
// to 1100 in a turn of 950 to 3000, h is 150, so 850 to 1250 comes first and is shifted to 950 to
// 1350.
Span widen_to_min(int64_t pb, int64_t pe, int64_t ts, int64_t te) {
  if (pe - pb >= 400) return {pb, pe};
  const int64_t h = (400 - (pe - pb)) / 2;
  int64_t start = pb - h, end = start + 400;
  if (start < ts) {
    end += ts - start;
    start = ts;
  }
  if (end > te) {
    start -= end - te;
    end = te;
  }
  // Reached when the turn itself is shorter than 400 ms: the shift from the end pushed the start
  // out again, and the result is the whole turn.
  if (start < ts) start = ts;
  return {start, end};
}

// Rounds up, so a last partial frame still gets a place. window_first_frame rounds to the nearest
// frame instead, to line a window up with the frame grid.
size_t frame_count(uint64_t n) {
  return static_cast<size_t>(std::ceil(static_cast<double>(n) / 16000.0 * 1000.0 / kFrameMs));
}
size_t window_first_frame(uint64_t w) {
  return static_cast<size_t>(std::round(static_cast<double>(w) / 16000.0 * 1000.0 / kFrameMs));
}

namespace {
uint64_t ms_to_sample(int64_t ms) {
  // One millisecond is 16 samples, so 250 ms is sample 4000. Negative times become 0, since the
  // result is unsigned.
  const double v = std::trunc(static_cast<double>(ms) / 1000.0 * 16000.0);
  return v <= 0.0 ? 0 : static_cast<uint64_t>(v);
}
}  // namespace

// Only the end is limited to the n samples there are: 1000 to 2000 ms with n = 24000 gives 16000
// and 24000. A span beyond the audio therefore comes back with its start after its end, so callers
// must compare the two before using them.
std::pair<uint64_t, uint64_t> span_samples(int64_t b, int64_t e, uint64_t n) {
  const uint64_t s = ms_to_sample(b);
  double te = std::min(static_cast<double>(e) / 1000.0 * 16000.0, static_cast<double>(n));
  te = std::trunc(te);
  const uint64_t t = te <= 0.0 ? 0 : static_cast<uint64_t>(te);
  return {s, t};
}

// Tries every way to give each row its own column or none, and keeps the largest total. For rows
// {10, 9} and {9, 0}, taking the 10 first would leave the second row with nothing; the search
// finds 9 + 9 = 18. The cost grows steeply with the rows, which segment_turns keeps to
// kLocalSpeakers at most.
std::vector<std::optional<size_t>> best_assignment(const std::vector<std::vector<uint32_t>>& overlap) {
  const size_t k = overlap.size();
  std::vector<std::optional<size_t>> cur(k), best(k);
  uint64_t best_total = 0;
  bool have = false;
  std::vector<bool> used;
  size_t tracks = 0;
  for (const auto& row : overlap) tracks = std::max(tracks, row.size());
  used.assign(tracks, false);
  std::function<void(size_t, uint64_t)> walk = [&](size_t i, uint64_t total) {
    if (i == k) {
      // have lets the first complete try be recorded even with a total of 0; after that only a
      // larger total replaces it, so ties keep the first one found.
      if (!have || total > best_total) {
        best = cur;
        best_total = total;
        have = true;
      }
      return;
    }
    cur[i] = std::nullopt;
    walk(i + 1, total);
    for (size_t t = 0; t < overlap[i].size(); ++t) {
      // An overlap of fewer than 4 frames is too thin to link two speakers, so such a row may stay
      // unassigned.
      if (used[t] || overlap[i][t] < 4) continue;
      used[t] = true;
      cur[i] = t;
      walk(i + 1, total + overlap[i][t]);
      // Frees the column again so that the next choices at this level can use it.
      used[t] = false;
    }
    cur[i] = std::nullopt;
  };
  walk(0, 0);
  return best;
}

// Splits turns into seed pieces, which are long and loud enough and carry their sample range, and
// fill pieces, which carry times only. Every part of a turn comes out as one or the other, in turn
// order.
std::vector<Piece> select_pieces(const std::vector<Turn>& turns, std::span<const float> samples) {
  const uint64_t n = samples.size();
  std::vector<Piece> out;
  auto fill = [&](int64_t b, int64_t e, int64_t ts, int64_t te) {
    Piece p;
    p.begin_ms = b;
    p.end_ms = e;
    p.turn_start_ms = ts;
    p.turn_end_ms = te;
    out.push_back(p);
  };
  for (const auto& turn : turns) {
    // Where two or more speakers talk at once, the turn cannot yield a vector of a single voice,
    // so it becomes one uncut fill piece.
    if (turn.speakers.size() >= 2) {
      fill(turn.start_ms, turn.end_ms, turn.start_ms, turn.end_ms);
      continue;
    }
    for (auto [b, e] : split_seed_span(turn.start_ms, turn.end_ms)) {
      bool seed = e - b >= seed_min_ms();
      auto [s, t] = span_samples(b, e, n);
      // Asks for more than 1600 samples, or 100 ms, that really exist. This also refuses a span
      // lying past the end of the audio, so the loop and the division below get a proper range.
      if (seed) seed = t > s + 1600;
      if (seed) {
        double sum = 0.0;
        for (uint64_t i = s; i < t; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / static_cast<double>(t - s));
        seed = rms >= static_cast<double>(seed_min_rms());
      }
      if (seed) {
        Piece p;
        p.seed = true;
        p.begin_ms = b;
        p.end_ms = e;
        p.turn_start_ms = turn.start_ms;
        p.turn_end_ms = turn.end_ms;
        p.start = s;
        p.end = t;
        out.push_back(p);
      } else {
        // A piece that is too short or too quiet is demoted to fill, not lost.
        fill(b, e, turn.start_ms, turn.end_ms);
      }
    }
  }
  return out;
}

// Compares the text of the paths part by part without looking at the disk: "/m//x/./a" equals
// "/m/x/a", but links are not followed and ".." is kept as an ordinary part.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    const bool absolute = !s.empty() && s.front() == '/';
    // Keeps "/a" and "a" apart, since the empty part before the first slash is skipped below.
    if (absolute) out.emplace_back("/");
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      std::string part = s.substr(i, j - i);
      i = j + 1;
      // "." names the folder it stands in, wherever it stands: it never makes paths differ.
      if (part.empty() || part == ".") continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a.native()) == parts(b.native());
}

// ---- the service -------------------------------------------------------------------------

Diarizer::Diarizer() : Diarizer(onnx_session_loader()) {}
Diarizer::Diarizer(SessionLoader loader) : loader_(std::move(loader)) {}

void Diarizer::set_paths(const std::filesystem::path& seg, const std::filesystem::path& emb) {
  // A session belongs to the file it was loaded from, so a new path drops it and the next ensure
  // call loads the new model. Taking the mutex makes the reset wait for a run in progress; an
  // unchanged path keeps the loaded session.
  if (!segmentation_path_ || !same_path(*segmentation_path_, seg)) {
    std::lock_guard lock(seg_mu_);
    seg_session_.reset();
  }
  if (!embedding_path_ || !same_path(*embedding_path_, emb)) {
    std::lock_guard lock(emb_mu_);
    emb_session_.reset();
  }
  segmentation_path_ = seg;
  embedding_path_ = emb;
  state_ = State::ready();
}

State Diarizer::state() const { return state_; }
void Diarizer::set_state(State s) { state_ = std::move(s); }

namespace {
Status ensure_session(const SessionLoader& loader, const std::optional<std::filesystem::path>& path,
                      std::mutex& mu, std::unique_ptr<InferenceSession>& session, const char* what) {
  if (!path) return make_error("{} model not set", what);
  // Held through the whole load, so a second caller waits and then finds the session in place
  // instead of loading the model twice.
  std::lock_guard lock(mu);
  if (session) return ok();
  bool builder_failed = false;
  auto r = loader(*path, &builder_failed);
  if (!r.ok()) {
    // A builder failure is passed on as it is; any other failure gets the model's kind and path
    // added.
    if (builder_failed) return std::move(r).error();
    return std::move(r).error().context("load {} {}", what, text::debug_quote(path->string()));
  }
  session = std::move(r).value();
  return ok();
}
}  // namespace

Status Diarizer::ensure_segmentation() {
  return ensure_session(loader_, segmentation_path_, seg_mu_, seg_session_, "segmentation");
}
Status Diarizer::ensure_embedding() {
  return ensure_session(loader_, embedding_path_, emb_mu_, emb_session_, "embedding");
}
bool Diarizer::segmentation_loaded() const {
  std::lock_guard lock(seg_mu_);
  return seg_session_ != nullptr;
}
bool Diarizer::embedding_loaded() const {
  std::lock_guard lock(emb_mu_);
  return emb_session_ != nullptr;
}

namespace {

// Runs a session and maps its failures onto the phrases of the model at hand.
Result<std::vector<float>> run_model(InferenceSession& s, std::span<const float> input,
                                     std::span<const int64_t> shape, const char* tensor_ctx,
                                     const char* run_ctx, const char* extract_ctx, const char* no_output) {
  // The session sets this to the step that failed, which selects the phrase. It starts at run, so
  // that phrase is used if the session sets nothing.
  InferenceSession::Stage stage = InferenceSession::Stage::run;
  auto r = s.run(input, shape, &stage);
  if (!r.ok()) {
    const char* ctx = stage == InferenceSession::Stage::tensor ? tensor_ctx
                      : stage == InferenceSession::Stage::run  ? run_ctx
                                                               : extract_ctx;
    return std::move(r).error().context(ctx);
  }
  // The run succeeded but the model produced no output, which is reported apart from a failed run.
  if (!r->has_value()) return Error(no_output);
  return std::move(**r);
}

// Keeps every inactive gap of at most 5 frames between two active frames filled, then drops
// every active burst of at most 5 frames.
void clean_activity(std::array<float, kFramesPerWindow>& a) {
  // Gaps must be filled before bursts are dropped: 3 active frames, 2 silent and 3 active become
  // one run of 8 and survive, while the other order would delete both halves.
  const size_t n = kFramesPerWindow;
  for (size_t i = 0; i < n;) {
    if (a[i] != 0.0f) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && a[j] == 0.0f) ++j;
    // Silence touching the edge of the window is left alone, because nothing shows whether speech
    // continues on the far side.
    if (i != 0 && j != n && j - i <= 5) std::fill(a.begin() + i, a.begin() + j, 1.0f);
    i = j;
  }
  for (size_t i = 0; i < n;) {
    if (a[i] == 0.0f) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && a[j] != 0.0f) ++j;
    if (j - i <= 5) std::fill(a.begin() + i, a.begin() + j, 0.0f);
    i = j;
  }
}

// One speaker followed across windows: v holds 0 or 1 for each frame of the whole audio, and last
// is the frame most recently marked, used to find the track that has been silent longest.
struct Track {
  std::vector<float> v;
  size_t last = 0;
};

}  // namespace

// Each window's activity is matched to the existing tracks over the frames it shares with earlier
// windows, then written over those frames; at the end, runs of frames with the same active tracks
// become turns. The session must be loaded already. The lock is held to the end, so set_paths
// cannot drop the session midway.
Result<std::vector<Turn>> Diarizer::segment_turns(std::span<const float> samples, FeatureCache* cache) {
  std::lock_guard lock(seg_mu_);
  if (!seg_session_) return make_error("segmentation session missing");
  const uint64_t n = samples.size();
  const size_t F = frame_count(n);
  if (F == 0) return std::vector<Turn>{};
  std::vector<Track> tracks;
  // End of the frames already written. It is 0 for the first window, so nothing overlaps and every
  // speaker there starts a new track.
  size_t prev_end = 0;
  std::vector<float> buffer;
  static constexpr int64_t shape[] = {1, 1, static_cast<int64_t>(kWindowSamples)};
  for (uint64_t w = 0;; w += kHopSamples) {
    const uint64_t wend = std::min<uint64_t>(n, w + kWindowSamples);
    // Only full windows use the cache. One that runs past the end is padded with zeros, and its
    // output depends on where the audio stops, which the key, the start sample alone, does not
    // record.
    const bool full = w + kWindowSamples <= n;
    std::vector<float> logits;
    std::optional<std::vector<float>> hit;
    if (cache && full) hit = cache->segmentation(w);
    if (hit) {
      logits = std::move(*hit);
    } else {
      buffer.assign(kWindowSamples, 0.0f);
      std::copy(samples.begin() + static_cast<ptrdiff_t>(w), samples.begin() + static_cast<ptrdiff_t>(wend),
                buffer.begin());
      TQ_TRY_ASSIGN(logits, run_model(*seg_session_, buffer, shape, "seg tensor from_array",
                                      "segmentation session.run", "segmentation extract",
                                      "segmentation has no outputs"));
      if (cache && full) cache->store_segmentation(w, logits);
    }
    const size_t want = kFramesPerWindow * kClasses;
    if (logits.size() < want) return make_error("segmentation output too small: {} expected {}", logits.size(), want);
    if (logits.size() != want)
      return make_error("incompatible shape: {} values for [{}, {}]", logits.size(), kFramesPerWindow, kClasses)
          .context("reshape segmentation output");

    const float theta = marginal_onset();
    std::array<std::array<float, kFramesPerWindow>, kLocalSpeakers> act{};
    for (size_t f = 0; f < kFramesPerWindow; ++f) {
      const float* row = logits.data() + f * kClasses;
      float mx = row[0];
      // Subtracting the largest score before exp keeps every term at 1 or below, so the softmax
      // cannot overflow.
      for (size_t c = 1; c < kClasses; ++c) mx = std::max(mx, row[c]);
      std::array<float, kClasses> p{};
      float sum = 0.0f;
      for (size_t c = 0; c < kClasses; ++c) {
        p[c] = std::exp(row[c] - mx);
        sum += p[c];
      }
      std::array<float, kLocalSpeakers> m{};
      // False when the scores give NaN. The speaker values then stay 0, and as theta is above 0
      // the frame counts as silent.
      if (sum > 0.0f) {
        for (auto& x : p) x /= sum;
        // Classes 1 to 3 are one speaker alone and 4 to 6 the pairs 0+1, 0+2 and 1+2; class 0 adds
        // to nobody. With p[1] = 0.2, p[4] = 0.1 and the rest in class 0, speaker 0 gets 0.3 and
        // passes the default 0.25, while speaker 1 gets 0.1 and does not.
        m = {p[1] + p[4] + p[5], p[2] + p[4] + p[6], p[3] + p[5] + p[6]};
      }
      for (size_t k = 0; k < kLocalSpeakers; ++k) act[k][f] = m[k] >= theta ? 1.0f : 0.0f;
    }
    for (auto& a : act) clean_activity(a);

    const size_t O = window_first_frame(w);
    // Frames O up to E are shared with earlier windows. E never passes the window's own end, which
    // keeps the index s - O inside act; if E is not above O, the loops below do nothing.
    const size_t E = std::min({O + kFramesPerWindow, prev_end, F});
    std::vector<size_t> locals, part_tracks;
    for (size_t k = 0; k < kLocalSpeakers; ++k)
      if (std::any_of(act[k].begin(), act[k].end(), [](float x) { return x != 0.0f; })) locals.push_back(k);
    for (size_t t = 0; t < tracks.size(); ++t)
      for (size_t s = O; s < E; ++s)
        if (tracks[t].v[s] == 1.0f) {
          part_tracks.push_back(t);
          break;
        }
    // Counts the frames in which a window speaker and a track are both active. Speaker numbers are
    // local to one window, so this agreement is what ties them to a lasting track.
    std::vector<std::vector<uint32_t>> overlap(locals.size(), std::vector<uint32_t>(part_tracks.size(), 0));
    for (size_t i = 0; i < locals.size(); ++i)
      for (size_t j = 0; j < part_tracks.size(); ++j)
        for (size_t s = O; s < E; ++s)
          if (act[locals[i]][s - O] == 1.0f && tracks[part_tracks[j]].v[s] == 1.0f) ++overlap[i][j];
    auto assign = best_assignment(overlap);

    std::array<std::optional<size_t>, kLocalSpeakers> track_of{};
    for (size_t i = 0; i < locals.size(); ++i) {
      if (assign[i]) {
        track_of[locals[i]] = part_tracks[*assign[i]];
        continue;
      }
      // A speaker without a match gets a track of its own as long as there is room.
      if (tracks.size() < kMaxTracks) {
        tracks.push_back({std::vector<float>(F, 0.0f), O});
        track_of[locals[i]] = tracks.size() - 1;
        continue;
      }
      // With all tracks taken, the speaker joins the one it overlaps most, even by under 4 frames
      // or if another speaker has it already. With no overlap at all it takes the track that has
      // been silent longest.
      std::optional<size_t> pick;
      uint32_t best = 0;
      for (size_t j = 0; j < part_tracks.size(); ++j)
        if (overlap[i][j] > best) {
          best = overlap[i][j];
          pick = part_tracks[j];
        }
      if (!pick) {
        size_t oldest = 0;
        for (size_t t = 1; t < tracks.size(); ++t)
          if (tracks[t].last < tracks[oldest].last) oldest = t;
        pick = oldest;
      }
      track_of[locals[i]] = pick;
    }

    // The newer window replaces what earlier ones said about the shared frames. Clearing must come
    // after the matching, which still reads the old marks, and before the writing, or stale
    // speakers would remain.
    const size_t clear_end = std::max(O, std::min({O + kFramesPerWindow, prev_end, F}));
    for (auto& t : tracks)
      for (size_t s = O; s < clear_end && s < F; ++s) t.v[s] = 0.0f;
    // The last window may reach past the audio, so only frames below F are written; the test also
    // keeps the unsigned subtraction from wrapping.
    const size_t limit = F > O ? std::min(kFramesPerWindow, F - O) : 0;
    for (size_t l = 0; l < limit; ++l)
      for (size_t k = 0; k < kLocalSpeakers; ++k)
        if (track_of[k] && act[k][l] == 1.0f) {
          tracks[*track_of[k]].v[O + l] = 1.0f;
          tracks[*track_of[k]].last = O + l;
        }

    // This window has reached the end of the audio. Audio no longer than one window is handled in
    // a single pass.
    if (w + kWindowSamples >= n) break;
    prev_end = std::min(F, O + kFramesPerWindow);
  }

  std::vector<Turn> turns;
  std::vector<size_t> cur;
  size_t run_start = 0;
  auto close = [&](size_t end_frame) {
    // An empty set is silence and makes no turn.
    if (cur.empty()) return;
    turns.push_back({cur, static_cast<int64_t>(std::trunc(static_cast<double>(run_start) * kFrameMs)),
                     static_cast<int64_t>(std::trunc(static_cast<double>(end_frame) * kFrameMs))});
  };
  for (size_t f = 0; f < F; ++f) {
    std::vector<size_t> set;
    for (size_t t = 0; t < tracks.size(); ++t)
      if (tracks[t].v[f] >= 0.5f) set.push_back(t);
    // Any change in the active tracks ends a turn. Track 0 for ten frames, 0 and 1 for five, then
    // 0 again makes three turns, the middle one with two speakers.
    if (f == 0 || set != cur) {
      if (f != 0) close(f);
      cur = std::move(set);
      run_start = f;
    }
  }
  // The last run has no change after it to close it.
  close(F);
  return turns;
}

Result<std::vector<float>> Diarizer::compute_embedding(std::span<const float> samples) {
  // Must come before the means below, which divide by the number of frames.
  if (fbank_frame_count(samples.size()) == 0)
    return make_error("knf compute_fbank: {}",
                      text::debug_quote(fmt::format("{} samples make no 25 ms frame", samples.size())))
        .context("compute fbank");
  Fbank fb = compute_fbank(samples);
  // Each mel bin has its own mean over the span subtracted, so a constant level in a bin drops
  // out: 2, 4, 6 becomes -2, 0, 2. The sums are kept in double to limit rounding over long spans.
  std::array<double, kMelBins> mean{};
  for (size_t f = 0; f < fb.frames; ++f)
    for (size_t b = 0; b < kMelBins; ++b) mean[b] += fb.values[f * kMelBins + b];
  for (size_t b = 0; b < kMelBins; ++b) mean[b] /= static_cast<double>(fb.frames);
  for (size_t f = 0; f < fb.frames; ++f)
    for (size_t b = 0; b < kMelBins; ++b)
      fb.values[f * kMelBins + b] = static_cast<float>(fb.values[f * kMelBins + b] - mean[b]);
  const int64_t shape[] = {1, static_cast<int64_t>(fb.frames), static_cast<int64_t>(kMelBins)};
  std::vector<float> out;
  {
    // Taken only for the model run, so the feature work above does not hold up other users of the
    // session.
    std::lock_guard lock(emb_mu_);
    if (!emb_session_) return make_error("embedding session missing");
    TQ_TRY_ASSIGN(out, run_model(*emb_session_, fb.values, shape, "emb tensor from_array", "embedding session.run",
                                 "embedding extract", "embedding has no outputs"));
  }
  if (out.size() != kEmbeddingDims)
    return make_error("embedding model returned {} dims, expected {} — wrong or corrupt embedder ONNX", out.size(),
                      kEmbeddingDims);
  return out;
}

Result<std::vector<float>> Diarizer::embed_span_cached(std::span<const float> all, uint64_t start, uint64_t end,
                                                       FeatureCache* cache) {
  // subspan requires a range inside the audio. An empty span passes here and is refused by
  // compute_embedding.
  if (start > end || end > all.size())
    return make_error("span {}..{} outside {} samples", start, end, all.size());
  if (cache)
    if (auto hit = cache->embedding(start, end)) return std::move(*hit);
  TQ_TRY_ASSIGN(auto v, compute_embedding(all.subspan(start, end - start)));
  // Normalized before it is stored, so a cached vector and a fresh one are the same. Failures
  // return earlier and are never cached.
  v = l2_normalized(std::move(v));
  if (cache) cache->store_embedding(start, end, v);
  return v;
}

Result<std::vector<float>> Diarizer::embed_chunk(std::span<const float> samples) {
  // Loads the model when needed, whereas embed_span_cached expects its caller to have done so.
  TQ_TRY(ensure_embedding());
  TQ_TRY_ASSIGN(auto v, compute_embedding(samples));
  return l2_normalized(std::move(v));
}

Status Diarizer::precompute_features(std::span<const float> samples, FeatureCache& cache) {
  // With no segmentation model, or less audio than one window, there is nothing to prepare, and
  // that is no error.
  if (!segmentation_path_ || samples.size() < kWindowSamples) return ok();
  if (!embedding_path_) return make_error("embedding model not set");
  TQ_TRY(ensure_segmentation());
  TQ_TRY(ensure_embedding());
  const uint64_t count = samples.size();
  // The longest front part that ends exactly on a full window. For a window W, a hop H and W + 2.5
  // H samples, u is W + 2 H, so the windows at 0, H and 2 H are all full and can be cached.
  const uint64_t u = kWindowSamples + (count - kWindowSamples) / kHopSamples * kHopSamples;
  TQ_TRY_ASSIGN(auto turns, segment_turns(samples.first(u), &cache));
  // Turns ending in the last 10 s before u are left out, as later windows may still change them.
  // If u is 480000 samples, or 30000 ms, only turns ending by 20000 ms are used.
  const int64_t settled = static_cast<int64_t>(std::trunc(static_cast<double>(u) / 16000.0 * 1000.0)) - 10000;
  std::vector<Turn> done;
  for (auto& t : turns)
    if (t.end_ms <= settled) done.push_back(std::move(t));
  for (const Piece& p : select_pieces(done, samples)) {
    if (p.seed) {
      auto r = embed_span_cached(samples, p.start, p.end, &cache);
      // A failed embedding is logged and skipped: the cache just lacks that vector, and the other
      // pieces still get theirs.
      if (!r.ok()) log("[incremental] ", "seed embed failed for {}–{}: {}", p.begin_ms, p.end_ms, r.error().chain());
      continue;
    }
    for (auto [pb, pe] : split_fill_span(p.begin_ms, p.end_ms)) {
      // Fill pieces are cut to about a second and short ones widened within their turn, so the
      // range embedded, and used as the cache key, can be wider than the piece.
      auto [wb, we] = widen_to_min(pb, pe, p.turn_start_ms, p.turn_end_ms);
      auto [s, t] = span_samples(wb, we, count);
      if (t <= s + 1600) continue;
      auto r = embed_span_cached(samples, s, t, &cache);
      if (!r.ok()) log("[incremental] ", "fill embed failed for {}–{}: {}", pb, pe, r.error().chain());
    }
  }
  return ok();
}

}  // namespace tq::diarizer
