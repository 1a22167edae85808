// Clustering of seed embeddings into speakers, and the diarization that drives it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "speakers/diarizer.hpp"
#include "speakers/speaker_fusion.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::diarizer {
namespace {

// Similarities as fixed-point integers so that sums over any grouping are exact and do not
// depend on the order of addition; averages then come out bit-identical however they are
// accumulated. With 2^-24 units a sum over |A|*|B| pairs stays below |A|*|B|*2^24, which
// passes 2^63 only beyond 2^39 pairs: more than a million seeds, whose pair table alone
// would take terabytes. So no seed count that fits in memory can overflow it.
constexpr double kFixed = 16777216.0;  // 2^24
// A similarity that is not a number (from an embedding holding NaN or infinity) links nothing.
int64_t to_fixed(float s) { return std::isfinite(s) ? std::llround(static_cast<double>(s) * kFixed) : 0; }
double average(int64_t sum, size_t a, size_t b) {
  return static_cast<double>(sum) / kFixed / static_cast<double>(a * b);
}

// One cell per unordered pair of groups (a != b): the pair tables take half of a square.
struct PairTable {
  size_t n = 0;
  size_t at(size_t a, size_t b) const {
    if (b < a) std::swap(a, b);
    return a * (2 * n - a - 1) / 2 + (b - a - 1);
  }
  size_t cells() const { return n * (n - 1) / 2; }
};

struct UnionFind {
  std::vector<size_t> parent;
  explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  size_t find(size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  // The smaller index stays the representative.
  void join(size_t a, size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

}  // namespace

std::optional<size_t> nearest_centroid(std::span<const float> v, const std::vector<std::vector<float>>& centroids) {
  std::optional<size_t> best;
  float best_sim = 0.0f;
  for (size_t i = 0; i < centroids.size(); ++i) {
    const float s = cosine_sim(v, centroids[i]);
    if (!best || s > best_sim) {
      best = i;
      best_sim = s;
    }
  }
  return best;
}

std::vector<size_t> cluster_seeds(const std::vector<std::vector<float>>& seeds, const PairSet& cannot,
                                  const PairSet& must, size_t cap, const PairSet& hold, float threshold) {
  const size_t n_seeds = seeds.size();
  if (n_seeds == 0) return {};
  if (n_seeds == 1) return {0};
  const double tau = threshold;
  const double floor = 0.95 * tau;

  UnionFind linked(n_seeds);
  for (auto [a, b] : must)
    if (a < n_seeds && b < n_seeds) linked.join(a, b);

  // The must-linked groups, numbered in the order of their smallest seed (the order they are
  // scanned in), are what the tables below hold: one row per group, not per seed.
  std::vector<size_t> group_of(n_seeds);
  std::vector<size_t> size;
  {
    std::vector<size_t> index(n_seeds, SIZE_MAX);
    for (size_t i = 0; i < n_seeds; ++i) {
      const size_t r = linked.find(i);
      if (index[r] == SIZE_MAX) {
        index[r] = size.size();
        size.push_back(0);
      }
      group_of[i] = index[r];
      ++size[group_of[i]];
    }
  }
  const size_t n = size.size();
  const PairTable tri{n};
  std::vector<bool> active(n, true);
  UnionFind uf(n);

  // With equal lengths the squared norms are summed once; the arithmetic is that of
  // cosine_sim term for term, so the values are identical.
  const size_t len = seeds.front().size();
  const bool same_len = std::all_of(seeds.begin(), seeds.end(), [&](const auto& v) { return v.size() == len; });
  std::vector<double> norm2(n_seeds, 0.0);
  if (same_len)
    for (size_t i = 0; i < n_seeds; ++i) norm2[i] = dot_product(seeds[i].data(), seeds[i].data(), len);
  auto sim = [&](size_t i, size_t j) -> float {
    if (!same_len) return cosine_sim(seeds[i], seeds[j]);
    if (len == 0 || norm2[i] == 0.0 || norm2[j] == 0.0) return 0.0f;
    return static_cast<float>(dot_product(seeds[i].data(), seeds[j].data(), len) /
                              (std::sqrt(norm2[j]) * std::sqrt(norm2[i])));
  };
  std::vector<int64_t> q(tri.cells(), 0);
  for (size_t i = 0; i < n_seeds; ++i)
    for (size_t j = i + 1; j < n_seeds; ++j) {
      const size_t a = group_of[i], b = group_of[j];
      if (a == b) continue;
      q[tri.at(a, b)] += to_fixed(sim(i, j));
    }
  auto count_pairs = [&](const PairSet& pairs) {
    std::vector<int32_t> m;
    if (pairs.empty()) return m;
    m.assign(tri.cells(), 0);
    for (auto [x, y] : pairs) {
      if (x >= n_seeds || y >= n_seeds) continue;
      const size_t a = group_of[x], b = group_of[y];
      if (a == b) continue;
      ++m[tri.at(a, b)];
    }
    return m;
  };
  std::vector<int32_t> cl = count_pairs(cannot), hd = count_pairs(hold);

  bool forced = false;
  auto allowed = [&](size_t a, size_t b, double avg) {
    if (!cl.empty() && cl[tri.at(a, b)] > 0) return false;
    if (!forced) return true;
    if (!hd.empty() && hd[tri.at(a, b)] > 0) return false;
    if (size[a] >= 5 && size[b] >= 5 && avg < floor) return false;
    return true;
  };
  auto avg_of = [&](size_t a, size_t b) { return average(q[tri.at(a, b)], size[a], size[b]); };
  // Each group keeps a heap of its best candidate partners later in scan order: at most
  // kKept from a full scan, plus a fresh entry for every pair a merge changes. Entries go
  // stale when a merge changes a pair; they are dropped when they reach the top and no
  // longer match the pair's current average. The best partner a scan left out is the row's
  // floor: while the heap's top beats it the top is the row's best, else the row is scanned
  // again. So memory stays linear in the groups instead of one entry per pair.
  struct Entry {
    double avg;
    size_t partner;
  };
  constexpr size_t kKept = 64;
  auto lower = [](const Entry& a, const Entry& b) { return a.avg < b.avg || (a.avg == b.avg && a.partner > b.partner); };
  std::vector<std::vector<Entry>> heaps(n);
  std::vector<std::optional<Entry>> floors(n);
  std::vector<Entry> scratch;
  auto rebuild = [&](size_t x) {
    scratch.clear();
    for (size_t p = x + 1; p < n; ++p) {
      if (!active[p]) continue;
      const double avg = avg_of(x, p);
      if (allowed(x, p, avg)) scratch.push_back({avg, p});
    }
    auto& h = heaps[x];
    h.clear();
    floors[x].reset();
    auto better = [&](const Entry& a, const Entry& b) { return lower(b, a); };
    if (scratch.size() > kKept) {
      std::nth_element(scratch.begin(), scratch.begin() + kKept, scratch.end(), better);
      floors[x] = *std::min_element(scratch.begin() + kKept, scratch.end(), better);
      scratch.resize(kKept);
    }
    h.assign(scratch.begin(), scratch.end());
    h.shrink_to_fit();
    std::make_heap(h.begin(), h.end(), lower);
  };
  auto push = [&](size_t x, size_t p) {
    const double avg = avg_of(x, p);
    if (!allowed(x, p, avg)) return;
    auto& h = heaps[x];
    // Stale entries pile up below the top; past a bound a fresh scan is cheaper.
    if (h.size() >= 4 * kKept) return rebuild(x);
    h.push_back({avg, p});
    std::push_heap(h.begin(), h.end(), lower);
  };
  auto top_of = [&](size_t x) -> std::optional<Entry> {
    for (bool scanned = false;; scanned = true) {
      auto& h = heaps[x];
      std::optional<Entry> e;
      while (!h.empty()) {
        const Entry f = h.front();
        if (active[f.partner]) {
          const double cur = avg_of(x, f.partner);
          if (cur == f.avg && allowed(x, f.partner, cur)) {
            e = f;
            break;
          }
        }
        std::pop_heap(h.begin(), h.end(), lower);
        h.pop_back();
      }
      // Without a floor the heap holds every candidate; a fresh scan's top always beats it.
      if (!floors[x] || scanned || (e && lower(*floors[x], *e))) return e;
      rebuild(x);
    }
  };
  for (size_t r = 0; r < n; ++r) rebuild(r);
  size_t d = n;

  while (true) {
    if (d < 2 || (forced && d <= cap)) break;
    std::optional<size_t> top;
    Entry best{0.0, 0};
    for (size_t r = 0; r < n; ++r) {
      if (!active[r]) continue;
      auto e = top_of(r);
      if (e && (!top || e->avg > best.avg)) {
        top = r;
        best = *e;
      }
    }
    if (!top) {
      if (forced && d > cap)
        log("[people-cap] ",
            "cap {} unreachable at {} clusters — every remaining merge is held (conflict hold, or two "
            "substantial clusters below the near-tie floor {:.3f}), stopping",
            cap, d, floor);
      break;
    }
    const size_t r = *top, s = best.partner;
    const double avg = best.avg;
    if (!forced && avg < tau) {
      if (d > cap) {
        log("[people-cap] ", "{} clusters > cap {} after threshold merges — forcing closest allowed merges", d, cap);
        forced = true;
        for (size_t x = 0; x < n; ++x)
          if (active[x]) rebuild(x);
        continue;
      }
      break;
    }
    if (forced)
      log("[people-cap] ", "forced merge: clusters sized {}+{} (avg-link {:.3f} < threshold {:.2f}) -> {} clusters",
          size[r], size[s], avg, tau, d - 1);
    // Join s into r.
    for (size_t c = 0; c < n; ++c) {
      if (!active[c] || c == r || c == s) continue;
      q[tri.at(r, c)] += q[tri.at(s, c)];
      if (!cl.empty()) cl[tri.at(r, c)] += cl[tri.at(s, c)];
      if (!hd.empty()) hd[tri.at(r, c)] += hd[tri.at(s, c)];
    }
    size[r] += size[s];
    active[s] = false;
    uf.parent[s] = r;
    --d;
    heaps[s] = {};
    rebuild(r);
    for (size_t x = 0; x < r; ++x)
      if (active[x]) push(x, r);
  }

  std::vector<size_t> labels(n_seeds);
  std::vector<std::optional<size_t>> label_of(n);
  size_t next = 0;
  for (size_t i = 0; i < n_seeds; ++i) {
    const size_t g = uf.find(group_of[i]);
    if (!label_of[g]) label_of[g] = next++;
    labels[i] = *label_of[g];
  }
  return labels;
}

std::vector<LabeledPiece> smooth_fill_pieces(std::vector<LabeledPiece> parts) {
  if (parts.size() >= 3)
    for (size_t k = 1; k + 1 < parts.size(); ++k)
      if (parts[k].end_ms - parts[k].begin_ms <= 1000 && parts[k - 1].label == parts[k + 1].label &&
          parts[k].label != parts[k - 1].label)
        parts[k].label = parts[k - 1].label;
  std::vector<LabeledPiece> joined;
  for (const auto& p : parts) {
    if (!joined.empty() && joined.back().label == p.label && joined.back().end_ms == p.begin_ms)
      joined.back().end_ms = p.end_ms;
    else
      joined.push_back(p);
  }
  return joined;
}

namespace {

std::string speaker_label(size_t label) { return fmt::format("Speaker {}", label + 1); }

std::string list_form(const std::vector<size_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

void normalize_pairs(PairSet& p) {
  for (auto& [a, b] : p)
    if (b < a) std::swap(a, b);
}

}  // namespace

Result<Diarization> Diarizer::diarize_samples(std::span<const float> samples, const ConstraintFn& constraints,
                                              const PairSet& extra_cannot, const PairSet& extra_must,
                                              FeatureCache* cache, std::optional<uint64_t> bound) {
  if (!segmentation_path_) return make_error("segmentation model not set");
  if (!embedding_path_) return make_error("embedding model not set");
  Diarization out;
  if (samples.empty()) return out;
  TQ_TRY(ensure_segmentation());
  TQ_TRY(ensure_embedding());
  TQ_TRY_ASSIGN(auto turns, segment_turns(samples, cache));
  if (turns.empty()) return out;

  if (env::get("TARNQUILL_DIAR_DEBUG")) {
    double coverage = 0.0, overlapped = 0.0;
    for (const auto& t : turns) {
      const double len = static_cast<double>(t.end_ms - t.start_ms) / 1000.0;
      coverage += len;
      if (t.speakers.size() >= 2) overlapped += len;
    }
    log("[diar-debug] ", "turns={} coverage={:.1f}s overlap-turn time={:.1f}s", turns.size(), coverage, overlapped);
    for (const auto& t : turns)
      log("[diar-debug] ", "  turn {:>7.2f}-{:>7.2f}s spk={}", static_cast<double>(t.start_ms) / 1000.0,
          static_cast<double>(t.end_ms) / 1000.0, list_form(t.speakers));
  }

  // Seeds are embedded in order; a seed that cannot be embedded is handled as fill.
  std::vector<Piece> pieces = select_pieces(turns, samples);
  std::vector<std::vector<float>> seed_vecs;
  std::vector<Span> seed_spans;
  std::vector<Piece> fills;
  for (Piece& p : pieces) {
    if (!p.seed) {
      fills.push_back(p);
      continue;
    }
    auto r = embed_span_cached(samples, p.start, p.end, cache);
    if (!r.ok()) {
      log("[diarizer] ", "embed failed for {}–{}: {}", p.begin_ms, p.end_ms, r.error().chain());
      p.seed = false;
      fills.push_back(p);
      continue;
    }
    if (!std::all_of(r->begin(), r->end(), [](float x) { return std::isfinite(x); })) {
      log("[diarizer] ", "embed failed for {}–{}: {}", p.begin_ms, p.end_ms, "embedding is not finite");
      p.seed = false;
      fills.push_back(p);
      continue;
    }
    seed_vecs.push_back(std::move(r).value());
    seed_spans.emplace_back(p.begin_ms, p.end_ms);
  }
  if (seed_vecs.empty()) return out;

  WindowConstraints wc = constraints ? constraints(seed_spans) : WindowConstraints{};
  PairSet cannot = wc.cannot, must = wc.must, hold = wc.hold;
  cannot.insert(cannot.end(), extra_cannot.begin(), extra_cannot.end());
  must.insert(must.end(), extra_must.begin(), extra_must.end());
  normalize_pairs(cannot);
  normalize_pairs(must);
  normalize_pairs(hold);

  size_t cap = kMaxSpeakers;
  if (bound) {
    cap = static_cast<size_t>(std::min<uint64_t>(*bound, kMaxSpeakers));
    log("[people-cap] ", "observed-people bound = {} -> cluster cap {} (MAX_SPEAKERS={})", *bound, cap, kMaxSpeakers);
  }
  const float tau = cluster_threshold();
  std::vector<size_t> labels = cluster_seeds(seed_vecs, cannot, must, cap, hold, tau);
  const size_t clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  if (bound)
    log("[people-cap] ", "final clusters = {} (bound {}, cap {}, windows {})", clusters, *bound, cap, seed_vecs.size());

  const size_t dims = seed_vecs.front().size();
  std::vector<std::vector<float>> centroids(clusters, std::vector<float>(dims, 0.0f));
  std::vector<uint64_t> counts(clusters, 0);
  for (size_t i = 0; i < seed_vecs.size(); ++i) {
    auto& c = centroids[labels[i]];
    for (size_t k = 0; k < dims && k < seed_vecs[i].size(); ++k) c[k] += seed_vecs[i][k];
    ++counts[labels[i]];
  }
  for (size_t c = 0; c < clusters; ++c) {
    for (float& x : centroids[c]) x /= static_cast<float>(counts[c]);
    centroids[c] = l2_normalized(std::move(centroids[c]));
  }

  for (size_t i = 0; i < seed_vecs.size(); ++i) {
    auto c = nearest_centroid(seed_vecs[i], centroids);
    if (!c || *c == labels[i]) continue;
    const float m = reassign_margin();
    if (cosine_sim(seed_vecs[i], centroids[*c]) >= cosine_sim(seed_vecs[i], centroids[labels[i]]) + m)
      labels[i] = *c;
  }

  for (size_t i = 0; i < seed_vecs.size(); ++i)
    out.segments.push_back({speaker_label(labels[i]), seed_spans[i].first, seed_spans[i].second});

  for (const Piece& f : fills) {
    std::vector<LabeledPiece> parts;
    for (auto [pb, pe] : split_fill_span(f.begin_ms, f.end_ms)) {
      auto [wb, we] = widen_to_min(pb, pe, f.turn_start_ms, f.turn_end_ms);
      auto [s, t] = span_samples(wb, we, samples.size());
      if (t <= s + 1600) continue;
      auto r = embed_span_cached(samples, s, t, cache);
      if (!r.ok()) {
        log("[diarizer] ", "assign embed failed for {}–{}: {}", pb, pe, r.error().chain());
        continue;
      }
      parts.push_back({pb, pe, nearest_centroid(*r, centroids).value_or(0)});
    }
    const auto joined = smooth_fill_pieces(std::move(parts));
    for (const auto& p : joined) out.segments.push_back({speaker_label(p.label), p.begin_ms, p.end_ms});
  }
  std::stable_sort(out.segments.begin(), out.segments.end(),
                   [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.start_ms < b.start_ms; });

  for (size_t c = 0; c < clusters; ++c) out.voiceprints.push_back({speaker_label(c), centroids[c], counts[c]});
  return out;
}

ConstraintFn vision_constraints(const std::vector<vision::VisionObservation>& observations) {
  return [&observations](const std::vector<Span>& spans) {
    std::vector<speaker_fusion::Window> windows;
    windows.reserve(spans.size());
    for (auto [b, e] : spans) windows.push_back({b, e});
    WindowConstraints c;
    auto gated = speaker_fusion::constrain_windows(windows, observations);
    c.cannot = std::move(gated.cannot_link);
    c.must = std::move(gated.must_link);
    c.hold = speaker_fusion::window_pairs(windows, observations).cannot_link;
    return c;
  };
}

Result<Diarization> Diarizer::diarize_with_voiceprints_cached(const std::filesystem::path& track,
                                                              const PairSet& extra_cannot, const PairSet& extra_must,
                                                              const std::vector<vision::VisionObservation>& observations,
                                                              FeatureCache* cache, std::optional<uint64_t> bound) {
  if (!segmentation_path_) return make_error("segmentation model not set");
  if (!embedding_path_) return make_error("embedding model not set");
  auto header = transcriber::read_wav_header(track);
  if (!header.ok()) return std::move(header).error().context("open wav {}", text::debug_quote(track.string()));
  const auto& spec = header->spec;
  if (spec.sample_rate != kSampleRate) return make_error("diarizer expects {} Hz, got {}", kSampleRate, spec.sample_rate);
  const bool int16 = spec.sample_format == transcriber::SampleFormat::Int && spec.bits_per_sample == 16;
  const bool f32 = spec.sample_format == transcriber::SampleFormat::Float && spec.bits_per_sample == 32;
  if (!int16 && !f32)
    return make_error("unsupported wav {} {}-bit", transcriber::sample_format_name(spec.sample_format),
                      spec.bits_per_sample);
  // The reader folds channels to mono and falls back to the raw data of an unfinished header.
  auto samples = transcriber::read_wav_as_f32(track);
  if (!samples.ok()) return std::move(samples).error().context(int16 ? "read i16" : "read f32");
  return diarize_samples(*samples, vision_constraints(observations), extra_cannot, extra_must, cache, bound);
}

}  // namespace tq::diarizer
