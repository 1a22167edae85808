/*
 * Finds how far the microphone lags the system track, then subtracts an adaptive estimate of the
 * echo sample by sample. The delay comes from correlating 10 ms frame energies over many lags and
 * is then sharpened on the raw samples; the gain estimate needs that delay, and the canceller is
 * built from both. Each processed sample leaves its weight update pending for the next call, so
 * samples must arrive in order, one stream per canceller. The level helpers share the same sum of
 * squares.
 */
#include "audio/aec.hpp"

#include <algorithm>
#include <cmath>

namespace tq::aec {
namespace {

constexpr float kEps = 1.1920929e-7f;  // float epsilon
constexpr size_t kFrame = 160;         // 10 ms

// Pearson correlation of a and b (means removed); nothing when the denominator vanishes.
std::optional<double> pearson(const float* a, const float* b, size_t n) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    double da = a[i] - ma, db = b[i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  double den = std::sqrt(saa * sbb);
  // A flat input has no deviation from its mean, so the quotient would be undefined; callers skip
  // that lag.
  if (den <= kEps) return std::nullopt;
  return sab / den;
}

double sum_squares(const float* p, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(p[i]) * p[i];
  return s;
}

// Slides up to 8000 reference samples over the microphone at each lag within 160 samples of d and
// keeps the lag with the highest normalised correlation. Returns d unchanged when there is too
// little audio or the reference is silent.
int64_t refine_delay(std::span<const float> mic, std::span<const float> sys, int64_t d) {
  const int64_t M = static_cast<int64_t>(mic.size());
  const int64_t S = static_cast<int64_t>(sys.size());
  // Skips enough reference that the lowest lag, d - 160, still starts at or after microphone
  // sample 0. For d = 0 it starts at 160; for d = 1600 nothing is skipped.
  const int64_t r = std::max<int64_t>(0, 160 - d);
  if (r >= S) return d;
  // Sized for the highest lag, d + 160, so that every lag is scored over the same number of
  // samples.
  const int64_t n = std::min(S - r, M - d - r - 160);
  if (n < 160) return d;
  const int64_t m = std::min<int64_t>(n, 8000);
  const float* ref = sys.data() + r;
  const double ref_norm = std::sqrt(sum_squares(ref, static_cast<size_t>(m)));
  if (ref_norm <= kEps) return d;
  int64_t best_lag = d;
  double best = 0;
  bool have = false;
  for (int64_t k = d - 160; k <= d + 160; ++k) {
    const int64_t start = r + k;
    if (start < 0) continue;
    if (start + m > M) break;
    const float* sl = mic.data() + start;
    const double sl_norm = std::sqrt(sum_squares(sl, static_cast<size_t>(m)));
    if (sl_norm <= kEps) continue;
    double dot = 0;
    for (int64_t i = 0; i < m; ++i) dot += static_cast<double>(sl[i]) * ref[i];
    const double score = dot / (ref_norm * sl_norm);
    if (!have || score > best) {
      have = true;
      best = score;
      best_lag = k;
    }
  }
  return best_lag;
}

// The two passes over the taps that cost nearly all the time: vector code for the machine's
// widest unit, eight partial sums so the dot product vectorises without reordering flags.
__attribute__((target_clones("avx2", "default"))) float dot_taps(const float* __restrict w,
                                                                const float* __restrict h) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < kTaps; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += w[i + j] * h[i + j];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The previous sample's update fused into this sample's estimate, saving a pass over the taps.
// h is this sample's window (newest first); the previous window is h[1..] then x_old. Every
// tap gets exactly the arithmetic of the update and then of the estimate, in lane order.
__attribute__((target_clones("avx2", "default"))) float update_dot_taps(float* __restrict w,
                                                                       const float* __restrict h,
                                                                       float x_old, float mu) {
  const float* hp = h + 1;
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < kTaps - 8; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      const float nw = 0.999999f * w[i + j] + mu * hp[i + j];
      w[i + j] = nw;
      acc[j] += nw * h[i + j];
    }
  }
  // The last eight taps are apart because hp[kTaps - 1] lies one past the window, where process()
  // has already written the newest sample over the oldest; x_old supplies the lost value.
  for (size_t j = 0; j < 8; ++j) {
    const size_t i = kTaps - 8 + j;
    const float prev = i == kTaps - 1 ? x_old : hp[i];
    const float nw = 0.999999f * w[i] + mu * prev;
    w[i] = nw;
    acc[j] += nw * h[i];
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The previous sample's update alone, when this sample needs no estimate.
void update_shifted_taps(float* w, const float* h, float x_old, float mu) {
  for (size_t i = 0; i + 1 < kTaps; ++i) w[i] = 0.999999f * w[i] + mu * h[i + 1];
  w[kTaps - 1] = 0.999999f * w[kTaps - 1] + mu * x_old;
}

}  // namespace

std::vector<float> frame_energies(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size() / kFrame);
  for (size_t f = 0; f + kFrame <= samples.size(); f += kFrame) {
    out.push_back(static_cast<float>(sum_squares(samples.data() + f, kFrame) / kFrame));
  }
  return out;
}

std::vector<float> envelope_db(std::span<const float> samples) {
  std::vector<float> out = frame_energies(samples);
  // The floor keeps the logarithm finite: digital silence comes out as -70 dB.
  for (float& v : out) v = 10.0f * std::log10(std::max(v, 1e-7f));
  return out;
}

float rms_dbfs(std::span<const float> samples) {
  if (samples.empty()) return -120.0f;
  const double ms = sum_squares(samples.data(), samples.size()) / static_cast<double>(samples.size());
  if (ms <= 0) return -120.0f;
  return static_cast<float>(std::max(20.0 * std::log10(std::sqrt(ms)), -120.0));
}

int64_t estimate_delay(std::span<const float> mic, std::span<const float> sys) {
  if (mic.empty() || sys.empty()) return 0;
  const std::vector<float> em = frame_energies(mic);
  const std::vector<float> es = frame_energies(sys);
  if (em.size() < 4 || es.size() < 4) return 0;
  const int64_t nm = static_cast<int64_t>(em.size());
  const int64_t ns = static_cast<int64_t>(es.size());
  // Largest lag tried, in frames: at most 400 (4 s), and small enough to leave 102 microphone
  // frames for comparison. A 10 s recording has 1000 frames, giving lmax = 400, w = 502 and hop =
  // 251.
  const int64_t lmax = std::min<int64_t>(std::max<int64_t>(nm - 102, 0),
                                         std::min<int64_t>(static_cast<int64_t>(mic.size()), 64000) / 160);
  const int64_t w = std::min<int64_t>(nm, std::max<int64_t>(lmax, 98) + 102);
  const int64_t hop = std::max<int64_t>(w / 2, 1);

  std::vector<int64_t> candidates;
  for (int64_t s = 0;; s += hop) {
    const int64_t h = std::min(nm, s + w);
    if (h - s < lmax + 2) break;
    // Reference frames compared at each lag, limited by what is left of the system track. In the
    // 1000-frame example the windows at 0 and 251 get 102 frames, while the one at 502 gets 98 and
    // is passed over.
    const int64_t n = std::min(std::max<int64_t>(ns - s, 0), h - s - lmax);
    if (n >= 100) {
      const float* ref = es.data() + s;
      double mean = 0;
      for (int64_t i = 0; i < n; ++i) mean += ref[i];
      mean /= static_cast<double>(n);
      double var = 0;
      for (int64_t i = 0; i < n; ++i) var += (ref[i] - mean) * (ref[i] - mean);
      // A reference of steady energy has no shape to align, so its window casts no vote.
      if (var > kEps) {
        bool any = false;
        double best = 0, sum = 0;
        int64_t best_lag = 0, count = 0;
        for (int64_t l = -lmax; l <= lmax; ++l) {
          // Lags whose stretch would leave the microphone's frames are skipped, so the first
          // window tries no negative lags.
          if (s + l < 0 || s + l + n > nm) continue;
          auto r = pearson(em.data() + s + l, ref, static_cast<size_t>(n));
          if (!r) continue;
          sum += *r;
          ++count;
          if (!any || *r > best) {
            any = true;
            best = *r;
            best_lag = l;
          }
        }
        // The peak must be a fair correlation and also stand out from the average over all lags
        // tried. If lag 0 is the only one tried, the difference is 0 and the window yields
        // nothing.
        if (any && best >= 0.15 && best - sum / static_cast<double>(count) >= 0.05) {
          candidates.push_back(best_lag);
        }
      }
    }
    if (h >= nm) break;
  }
  if (candidates.empty()) return 0;
  std::sort(candidates.begin(), candidates.end());
  // The median keeps one stray window from moving the result: lags 12, 14 and 90 give 14 frames,
  // or 2240 samples, which refine_delay then adjusts.
  const int64_t coarse = candidates[candidates.size() / 2] * 160;
  return refine_delay(mic, sys, coarse);
}

// Compares microphone and delayed reference peaks in 100 ms blocks, using those where the
// reference is loud enough (mean square at least 1e-5, or -50 dBFS). With fewer than five such
// blocks it falls back to 1.
float estimate_ref_gain(std::span<const float> mic, std::span<const float> sys, int64_t delay) {
  constexpr int64_t kGainFrame = 1600;
  const int64_t S = static_cast<int64_t>(sys.size());
  std::vector<float> ratios;
  for (int64_t k = 0; (k + 1) * kGainFrame <= static_cast<int64_t>(mic.size()); ++k) {
    float pm = 0, ps = 0;
    double ms = 0;
    for (int64_t i = 0; i < kGainFrame; ++i) {
      pm = std::max(pm, std::fabs(mic[static_cast<size_t>(k * kGainFrame + i)]));
      const int64_t j = k * kGainFrame - delay + i;
      const float x = (j >= 0 && j < S) ? sys[static_cast<size_t>(j)] : 0.0f;
      ps = std::max(ps, std::fabs(x));
      ms += static_cast<double>(x) * x;
    }
    ms /= kGainFrame;
    if (ps > kEps && ms >= 1e-5) ratios.push_back(pm / ps);
  }
  if (ratios.size() < 5) return 1.0f;
  std::sort(ratios.begin(), ratios.end());
  // Near speech raises a block's ratio, so the lower quartile leans towards blocks holding echo
  // alone. Dividing by 0.7 cancels the factor in process(): a ratio of 2 gives a gain of about
  // 3.29 and a threshold of 2.3 times the far peak, 15% above the echo.
  const float g = ratios[ratios.size() / 4] * 1.15f / 0.7f;
  return std::clamp(g, 1.0f, 12.0f);
}

EchoCanceller::EchoCanceller(int64_t delay, float ref_gain) : delay_(delay), ref_gain_(ref_gain) {}

float EchoCanceller::process(float m, float x) {
  // 1. Newest reference first; the sample leaving the window is the oldest.
  head_ = (head_ == 0 ? kTaps : head_) - 1;
  // Must be read before the two writes below, which overwrite this slot.
  const float x_old = hist_[head_ + kTaps];  // previously at position kTaps-1 of the window
  hist_[head_] = x;
  hist_[head_ + kTaps] = x;
  // Adding and subtracting in float can drift slightly below zero, which would upset the silence
  // test and the step's divisor.
  ref_energy_ = std::max(0.0f, ref_energy_ + x * x - x_old * x_old);

  // 2. Far-end peak over the last 100 ms.
  const float ax = std::fabs(x);
  const float outgoing = peak_window_[peak_index_];
  peak_window_[peak_index_] = ax;
  peak_index_ = (peak_index_ + 1) % kPeakWindow;
  if (ax >= far_peak_) {
    far_peak_ = ax;
  } else if (outgoing >= far_peak_) {
    // The full rescan is needed only when the sample leaving the window was the peak and the new
    // one is smaller.
    far_peak_ = *std::max_element(peak_window_.begin(), peak_window_.end());
  }

  const float* h = hist_.data() + head_;
  float* w = weights_.data();
  // The update of the previous sample (step 9) is applied here, fused with the estimate.
  const float pending = pending_mu_;
  // Cleared at once because the silent path returns early; otherwise the same update would be
  // applied again on the next sample.
  pending_mu_ = 0.0f;

  // 3. Nothing to cancel while the far side is silent.
  if (ref_energy_ / static_cast<float>(kTaps) < 1e-5f) {
    // The update belongs to the previous window, which can be rebuilt only now, while x_old is at
    // hand. This path leaves the powers and measures alone, but the hangover keeps running down.
    if (pending != 0.0f) update_shifted_taps(w, h, x_old, pending);
    if (hangover_ > 0) --hangover_;
    return m;
  }

  // 4. Echo estimate.
  const float y = pending != 0.0f ? update_dot_taps(w, h, x_old, pending) : dot_taps(w, h);
  const float e = m - y;

  // 5-6. Smoothed powers and convergence (10 dB removed).
  near_power_ += (m * m - near_power_) * 0.001f;
  // A factor of 0.001 averages over roughly 1000 samples, about 62 ms.
  error_power_ += (e * e - error_power_) * 0.001f;
  // Convergence latches: later errors do not clear it.
  if (!converged_ && near_power_ > 1e-5f && error_power_ < 0.1f * near_power_) converged_ = true;

  // 7. Geigel double-talk detector: louder than the far end can explain means near speech.
  const float t = far_peak_ * ref_gain_ * 0.7f;
  // With a far peak of 0.5 and a gain of 1, t is 0.35, so a microphone sample of 0.4 freezes
  // adaptation. The residual is tested only after convergence, since before that it still holds
  // much of the echo.
  if (far_peak_ > 1.1920929e-7f && (std::fabs(m) > t || (converged_ && std::fabs(e) > t))) {
    hangover_ = kHangover;
  }

  // 8. Step size.
  float step = 0.5f;
  // The triggering sample is itself counted, so one detection freezes exactly kHangover far-active
  // or silent samples unless another restarts the count.
  if (hangover_ > 0) {
    --hangover_;
    step = 0.0f;
  }
  if (converged_ && std::fabs(e) > t) step = 0.0f;

  // 9. Leaky NLMS update: weights = 0.999999 × weights + μ × history, applied with the next
  // sample's estimate (or on its silent path), before anything reads the weights again.
  pending_mu_ = e * step / (ref_energy_ + 1e-6f);

  // 10. Measures.
  ++total_;
  if (step > 0.0f) ++adapted_;
  // Frozen samples count too, so near speech, which the filter does not remove, pulls the reported
  // enhancement down.
  in_energy_ += static_cast<double>(m) * m;
  out_energy_ += static_cast<double>(e) * e;
  return e;
}

void EchoCanceller::process_block(std::span<const float> mic, std::span<const float> sys,
                                  std::vector<float>& out) {
  process_block(mic, sys, 0, out);
}

void EchoCanceller::process_block(std::span<const float> mic, std::span<const float> sys,
                                  uint64_t sys_start, std::vector<float>& out) {
  const int64_t S = static_cast<int64_t>(sys.size());
  // Index into sys for the block's first sample; signed, since it may fall before the stretch.
  // With position 16000, delay 800 and sys_start 15000 it is 200, which is track sample 15200.
  const int64_t base = static_cast<int64_t>(position_) - delay_ - static_cast<int64_t>(sys_start);
  out.reserve(out.size() + mic.size());
  for (size_t i = 0; i < mic.size(); ++i) {
    const int64_t j = base + static_cast<int64_t>(i);
    const float x = (j >= 0 && j < S) ? sys[static_cast<size_t>(j)] : 0.0f;
    out.push_back(process(mic[i], x));
  }
  // Moves only here, so samples passed straight to process() do not shift the reference alignment
  // of later blocks.
  position_ += mic.size();
}

std::optional<double> EchoCanceller::erle_db() const {
  if (in_energy_ <= 0 || out_energy_ <= 0) return std::nullopt;
  // Cutting the energy to a hundredth reads as 20 dB; a negative value means the output holds more
  // energy than the input.
  return 10.0 * std::log10(in_energy_ / out_energy_);
}

double EchoCanceller::adaptation_share() const {
  return total_ == 0 ? 0.0 : static_cast<double>(adapted_) / static_cast<double>(total_);
}

}  // namespace tq::aec
