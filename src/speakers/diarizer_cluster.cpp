// Clustering of seed embeddings into speakers, and the diarization that drives it.
#include <algorithm>
#include <cmath>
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
// accumulated.
// Sums are 128-bit: a pair of groups of a few thousand seeds each would pass 2^63. A
// similarity that is no number (an embedding with NaN in it) counts as unrelated.
constexpr double kFixed = 1099511627776.0;  // 2^40
using FixedSum = __int128;
int64_t to_fixed(float s) {
  if (!std::isfinite(s)) return 0;
  return std::llround(static_cast<double>(s) * kFixed);
}
double average(FixedSum sum, size_t a, size_t b) {
  return static_cast<double>(sum) / kFixed / static_cast<double>(a * b);
}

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
  const size_t n = seeds.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  const double tau = threshold;
  const double floor = 0.95 * tau;

  UnionFind uf(n);
  for (auto [a, b] : must)
    if (a < n && b < n) uf.join(a, b);

  // Groups are named by their smallest seed; that is also the order they are scanned in.
  std::vector<size_t> size(n, 0);
  std::vector<bool> active(n, false);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = uf.find(i);
    active[r] = true;
    ++size[r];
  }
  // With equal lengths the squared norms are summed once; the arithmetic is that of
  // cosine_sim term for term, so the values are identical.
  const size_t len = seeds.front().size();
  const bool same_len = std::all_of(seeds.begin(), seeds.end(), [&](const auto& v) { return v.size() == len; });
  std::vector<double> norm2(n, 0.0);
  if (same_len)
    for (size_t i = 0; i < n; ++i) norm2[i] = dot_product(seeds[i].data(), seeds[i].data(), len);
  auto sim = [&](size_t i, size_t j) -> float {
    if (!same_len) return cosine_sim(seeds[i], seeds[j]);
    if (len == 0 || norm2[i] == 0.0 || norm2[j] == 0.0) return 0.0f;
    return static_cast<float>(dot_product(seeds[i].data(), seeds[j].data(), len) /
                              (std::sqrt(norm2[j]) * std::sqrt(norm2[i])));
  };
  std::vector<FixedSum> q(n * n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const int64_t s = to_fixed(sim(i, j));
      const size_t a = uf.find(i), b = uf.find(j);
      if (a == b) continue;
      q[a * n + b] += s;
      q[b * n + a] += s;
    }
  auto count_pairs = [&](const PairSet& pairs) {
    std::vector<int32_t> m;
    if (pairs.empty()) return m;
    m.assign(n * n, 0);
    for (auto [x, y] : pairs) {
      if (x >= n || y >= n) continue;
      const size_t a = uf.find(x), b = uf.find(y);
      if (a == b) continue;
      ++m[a * n + b];
      ++m[b * n + a];
    }
    return m;
  };
  std::vector<int32_t> cl = count_pairs(cannot), hd = count_pairs(hold);

  bool forced = false;
  auto allowed = [&](size_t a, size_t b, double avg) {
    if (!cl.empty() && cl[a * n + b] > 0) return false;
    if (!forced) return true;
    if (!hd.empty() && hd[a * n + b] > 0) return false;
    if (size[a] >= 5 && size[b] >= 5 && avg < floor) return false;
    return true;
  };
  // Each group keeps a heap of its candidate partners later in scan order. Entries go stale
  // when a merge changes a pair; they are dropped when they reach the top and no longer
  // match the pair's current average, and a fresh entry is pushed for every changed pair.
  struct Entry {
    double avg;
    size_t partner;
  };
  auto lower = [](const Entry& a, const Entry& b) { return a.avg < b.avg || (a.avg == b.avg && a.partner > b.partner); };
  std::vector<std::vector<Entry>> heaps(n);
  auto push = [&](size_t x, size_t p) {
    const double avg = average(q[x * n + p], size[x], size[p]);
    if (!allowed(x, p, avg)) return;
    heaps[x].push_back({avg, p});
    std::push_heap(heaps[x].begin(), heaps[x].end(), lower);
  };
  auto rebuild = [&](size_t x) {
    auto& h = heaps[x];
    h.clear();
    for (size_t p = x + 1; p < n; ++p) {
      if (!active[p]) continue;
      const double avg = average(q[x * n + p], size[x], size[p]);
      if (allowed(x, p, avg)) h.push_back({avg, p});
    }
    std::make_heap(h.begin(), h.end(), lower);
  };
  auto top_of = [&](size_t x) -> std::optional<Entry> {
    auto& h = heaps[x];
    while (!h.empty()) {
      const Entry e = h.front();
      if (active[e.partner]) {
        const double cur = average(q[x * n + e.partner], size[x], size[e.partner]);
        if (cur == e.avg && allowed(x, e.partner, cur)) return e;
      }
      std::pop_heap(h.begin(), h.end(), lower);
      h.pop_back();
    }
    return std::nullopt;
  };
  for (size_t r = 0; r < n; ++r)
    if (active[r]) rebuild(r);
  size_t d = static_cast<size_t>(std::count(active.begin(), active.end(), true));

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
            "substantial clusters below the near-tie floor {:.3}), stopping",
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
      log("[people-cap] ", "forced merge: clusters sized {}+{} (avg-link {:.3} < threshold {:.2}) -> {} clusters",
          size[r], size[s], avg, tau, d - 1);
    // Join s into r.
    for (size_t c = 0; c < n; ++c) {
      if (!active[c] || c == r || c == s) continue;
      q[r * n + c] += q[s * n + c];
      q[c * n + r] = q[r * n + c];
      if (!cl.empty()) {
        cl[r * n + c] += cl[s * n + c];
        cl[c * n + r] = cl[r * n + c];
      }
      if (!hd.empty()) {
        hd[r * n + c] += hd[s * n + c];
        hd[c * n + r] = hd[r * n + c];
      }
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

  std::vector<size_t> labels(n);
  std::vector<std::optional<size_t>> label_of(n);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t g = uf.find(i);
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
