// Diarization cost with stand-in models: a 60-minute far-side track through the whole
// pipeline, the clustering of 1,500 seeds (target: at most 1 s) beside the plain cubic
// form on 300 seeds, and the feature and embedding cost per minute of audio.
#include <chrono>
#include <cstdio>
#include <random>

#include "../tests/support/cluster_reference.hpp"
#include "../tests/support/diarizer_fakes.hpp"
#include "speakers/diarizer.hpp"

using namespace tq;
using Clock = std::chrono::steady_clock;

static double secs_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

static std::vector<std::vector<float>> seeds(size_t n, size_t speakers, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(speakers, std::vector<float>(192));
  for (auto& c : centres)
    for (auto& x : c) x = g(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(192));
  for (auto& s : out) {
    const auto& c = centres[rng() % speakers];
    for (size_t k = 0; k < 192; ++k) s[k] = c[k] + 1.2f * g(rng);
    s = diarizer::l2_normalized(std::move(s));
  }
  return out;
}

int main() {
  // ---- clustering ----
  {
    const auto big = seeds(1500, 8, 1);
    auto t = Clock::now();
    auto labels = diarizer::cluster_seeds(big, {}, {}, 6, {}, 0.38f);
    const double fast1500 = secs_since(t);
    const auto small = seeds(300, 8, 2);
    t = Clock::now();
    auto a = diarizer::cluster_seeds(small, {}, {}, 6, {}, 0.38f);
    const double fast300 = secs_since(t);
    t = Clock::now();
    // Takes the same vectors and arguments as the call above, so the ratio compares the algorithms
    // alone and the labels can be checked for equality.
    auto b = testing::cluster_seeds_literal(small, {}, {}, 6, {}, 0.38f);
    const double literal300 = secs_since(t);
    std::printf("clustering 1500 seeds: %.3f s (target <= 1 s) %s, %zu clusters\n", fast1500,
                fast1500 <= 1.0 ? "ok" : "SLOW", labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1);
    // The floor of 1e-9 avoids dividing by zero if the clock shows no elapsed time.
    std::printf("clustering 300 seeds: %.4f s; literal form %.3f s (ratio %.1fx), same labels: %s\n", fast300,
                literal300, literal300 / std::max(fast300, 1e-9), a == b ? "yes" : "NO");
  }

  // ---- a 60-minute track ----
  std::vector<testing::Utterance> script;
  std::mt19937 rng(3);
  double t = 0.5;
  while (t < 3590.0) {
    // Lengths run from 2.0 to 7.9 s.
    const double len = 2.0 + static_cast<double>(rng() % 60) / 10.0;
    script.push_back({rng() % 5, t, std::min(3599.0, t + len)});
    // The gap runs from -0.3 to 0.6 s, so some utterances overlap: a draw of 0 starts the next one
    // 0.3 s before this one ends. Each step still advances at least 1.7 s, so the loop ends.
    t += len + static_cast<double>(rng() % 10) / 10.0 - 0.3;
  }
  auto t0 = Clock::now();
  const auto x = testing::synth(script, 3600.0);
  std::printf("synthesised 60 min in %.1f s\n", secs_since(t0));
  const double minutes = static_cast<double>(x.size()) / 16000.0 / 60.0;

  t0 = Clock::now();
  auto fb = diarizer::compute_fbank(std::span<const float>(x).first(16000 * 600));
  const double fbank10 = secs_since(t0);
  std::printf("filter bank: %.1f ms per minute of audio (%zu frames over 10 min)\n", fbank10 * 1000.0 / 10.0, fb.frames);

  testing::FakeModels m;
  // Declared after m, so it is destroyed first; m must stay alive for the run counters printed at
  // the end.
  diarizer::Diarizer d(m.loader());
  d.set_paths("seg.onnx", "emb.onnx");
  (void)d.ensure_embedding();
  t0 = Clock::now();
  size_t embedded = 0;
  // Back-to-back chunks of 80,000 samples, 120 in 10 minutes; only successful ones are counted.
  for (size_t s = 0; s + 16000 * 5 <= 16000 * 600; s += 16000 * 5) {
    if (d.compute_embedding(std::span<const float>(x).subspan(s, 16000 * 5)).ok()) ++embedded;
  }
  const double emb10 = secs_since(t0);
  std::printf("embedding (features + stand-in model): %.1f ms per minute of audio (%zu chunks of 5 s)\n",
              emb10 * 1000.0 / 10.0, embedded);

  t0 = Clock::now();
  auto r = d.diarize_samples(x, nullptr, {}, {}, nullptr, std::nullopt);
  const double total = secs_since(t0);
  // Checked after the clock stops and before r is dereferenced for the totals.
  if (!r.ok()) {
    std::printf("diarization failed: %s\n", r.error().chain().c_str());
    return 1;
  }
  uint64_t windows = 0;
  for (const auto& v : r->voiceprints) windows += v.windows;
  std::printf("pipeline, 60 min: %.1f s (%.2f s per minute; %d segmentation runs, %d embedding runs), "
              "%zu speakers from %llu seeds, %zu segments\n",
              total, total / minutes, m.seg->runs.load(), m.emb->runs.load(), r->voiceprints.size(),
              static_cast<unsigned long long>(windows), r->segments.size());
  return 0;
}
