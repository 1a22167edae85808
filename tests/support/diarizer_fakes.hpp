#pragma once
// Stand-ins for the two speaker models and synthetic "voices" they can tell apart, for the
// diarizer's tests and benchmark.
//
// A voice alternates every 125 ms between two tones of its own, over a faint noise floor,
// so its identity survives the per-chunk mean normalisation of the features. The segmenter
// finds each voice's tones frame by frame and reports them as local speakers whose numbers
// are permuted per window; the embedder turns the features' spread per mel bin into a vector.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "speakers/diarizer.hpp"

namespace tq::testing {

struct Voice {
  double f1, f2;
};
inline const std::vector<Voice>& voices() {
  static const std::vector<Voice> v = {{300, 1500}, {450, 2200}, {650, 3000},
                                       {900, 3800}, {1150, 4500}, {1300, 5200}};
  return v;
}

struct Utterance {
  size_t voice;
  double start_s, end_s;
};

// 16 kHz samples of the given utterances over a noise floor.
inline std::vector<float> synth(const std::vector<Utterance>& script, double seconds, uint32_t seed = 7) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> out(n);
  uint32_t s = seed;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    out[i] = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.004f;
  }
  for (const auto& u : script) {
    const Voice& v = voices()[u.voice];
    const size_t a = static_cast<size_t>(u.start_s * 16000.0), b = std::min(n, static_cast<size_t>(u.end_s * 16000.0));
    for (size_t i = a; i < b; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const bool first = static_cast<int64_t>((t - u.start_s) / 0.125) % 2 == 0;
      out[i] += static_cast<float>(0.25 * std::sin(2.0 * M_PI * (first ? v.f1 : v.f2) * t));
    }
  }
  return out;
}

// Amplitude of a tone in a Hann-weighted stretch of 271 or 272 samples (one frame).
inline double tone_level(const float* x, size_t n, double f) {
  struct Table {
    double f = 0;
    size_t n = 0;
    std::vector<double> c, s;
    double wsum = 0;
  };
  thread_local std::vector<Table> tables;
  const Table* t = nullptr;
  for (const auto& e : tables)
    if (e.f == f && e.n == n) t = &e;
  if (!t) {
    Table e{f, n, std::vector<double>(n), std::vector<double>(n), 0.0};
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
      const double ph = 2.0 * M_PI * f * static_cast<double>(i) / 16000.0;
      e.c[i] = w * std::cos(ph);
      e.s[i] = w * std::sin(ph);
      e.wsum += w;
    }
    tables.push_back(std::move(e));
    t = &tables.back();
  }
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += t->c[i] * x[i];
    im -= t->s[i] * x[i];
  }
  return 2.0 * std::sqrt(re * re + im * im) / t->wsum;
}

class FakeSegmenter final : public diarizer::InferenceSession {
 public:
  std::atomic<int> runs{0};
  size_t output_values = 589 * 7;  // anything else makes a wrong-sized output

  Result<std::optional<std::vector<float>>> run(std::span<const float> in, std::span<const int64_t> shape,
                                                Stage*) override {
    ++runs;
    if (shape.size() != 3 || shape[2] != 160000 || in.size() != 160000) return make_error("bad input");
    std::vector<float> out(output_values, -10.0f);
    if (output_values != 589 * 7) return std::optional<std::vector<float>>(out);
    // Which voices sound in each frame.
    const size_t nv = voices().size();
    std::vector<std::vector<bool>> on(589, std::vector<bool>(nv, false));
    std::vector<bool> present(nv, false);
    for (size_t f = 0; f < 589; ++f) {
      const size_t a = f * 160000 / 589, b = (f + 1) * 160000 / 589;
      for (size_t v = 0; v < nv; ++v) {
        const double l = std::max(tone_level(in.data() + a, b - a, voices()[v].f1),
                                  tone_level(in.data() + a, b - a, voices()[v].f2));
        if (l > 0.05) on[f][v] = present[v] = true;
      }
    }
    // Local numbers: the window's voices in order, rotated by a permutation the content picks.
    static const int perms[6][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}};
    uint32_t h = 0;
    for (size_t i = 0; i < 64; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &in[i * 997], 4);
      h = h * 31u + bits;
    }
    const int* perm = perms[h % 6];
    std::vector<int> local(nv, -1);
    int rank = 0;
    for (size_t v = 0; v < nv; ++v)
      if (present[v] && rank < 3) local[v] = perm[rank++];
    for (size_t f = 0; f < 589; ++f) {
      std::vector<int> act;
      for (size_t v = 0; v < nv; ++v)
        if (on[f][v] && local[v] >= 0) act.push_back(local[v]);
      int cls = 0;
      if (act.size() == 1) cls = 1 + act[0];
      if (act.size() >= 2) {
        const int a = std::min(act[0], act[1]), b = std::max(act[0], act[1]);
        cls = a == 0 ? (b == 1 ? 4 : 5) : 6;
      }
      out[f * 7 + static_cast<size_t>(cls)] = 10.0f;
    }
    return std::optional<std::vector<float>>(out);
  }
};

class FakeEmbedder final : public diarizer::InferenceSession {
 public:
  std::atomic<int> runs{0};
  size_t dims = 192;

  Result<std::optional<std::vector<float>>> run(std::span<const float> in, std::span<const int64_t> shape,
                                                Stage*) override {
    ++runs;
    if (shape.size() != 3 || shape[2] != 80) return make_error("bad input");
    const size_t T = static_cast<size_t>(shape[1]);
    std::vector<double> spread(80, 0.0);
    for (size_t t = 0; t < T; ++t)
      for (size_t b = 0; b < 80; ++b) spread[b] += std::fabs(in[t * 80 + b]);
    std::vector<double> sorted = spread;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[40];
    std::vector<float> out(dims);
    for (size_t j = 0; j < dims; ++j) out[j] = static_cast<float>(std::max(0.0, spread[j % 80] - 2.0 * median) / T);
    return std::optional<std::vector<float>>(out);
  }
};

// A loader that hands out the given fakes, counting loads; a path containing "missing" fails.
struct FakeModels {
  std::shared_ptr<FakeSegmenter> seg = std::make_shared<FakeSegmenter>();
  std::shared_ptr<FakeEmbedder> emb = std::make_shared<FakeEmbedder>();
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);

  diarizer::SessionLoader loader() const {
    return [seg = seg, emb = emb, loads = loads](const std::filesystem::path& p,
                                                 bool*) -> Result<std::unique_ptr<diarizer::InferenceSession>> {
      ++*loads;
      if (p.string().find("missing") != std::string::npos) return make_error("no such file");
      struct Forward final : diarizer::InferenceSession {
        std::shared_ptr<diarizer::InferenceSession> to;
        explicit Forward(std::shared_ptr<diarizer::InferenceSession> t) : to(std::move(t)) {}
        Result<std::optional<std::vector<float>>> run(std::span<const float> in, std::span<const int64_t> shape,
                                                      Stage* s) override {
          return to->run(in, shape, s);
        }
      };
      if (p.string().find("seg") != std::string::npos) return std::unique_ptr<diarizer::InferenceSession>(std::make_unique<Forward>(seg));
      return std::unique_ptr<diarizer::InferenceSession>(std::make_unique<Forward>(emb));
    };
  }
};

}  // namespace tq::testing
