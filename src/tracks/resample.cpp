/*
 * Mixes interleaved float frames down to mono and thins them to 16 kHz. The constructor picks
 * pass-through or builds the filter; process() then fills a block behind 64 kept samples, notes
 * where outputs fall due, filters at those places and moves the newest 64 samples to the front.
 * Both paths end in to_i16.
 */
#include "tracks/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tq::resample {

int16_t to_i16(float v) {
  // NaN fails both comparisons below, and casting it to an integer would be undefined.
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  float s = v * 32767.0f;
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  // 0.5 becomes 16383.5 and is stored as 16383; -1.0 gives -32767.
  return static_cast<int16_t>(s);  // truncates toward zero
}

Resampler::Resampler(uint32_t input_rate) {
  const double ratio = static_cast<double>(input_rate) / kOutRate;
  // ratio_ stays 1.0 and taps_ stays empty here, even for 8 kHz input.
  if (ratio <= 1.0) return;  // pass-through
  passthrough_ = false;
  ratio_ = ratio;
  constexpr float kPi = 3.1415927f;
  constexpr float kTwoPi = 6.2831855f;
  // Cut-off as a fraction of the input rate: 0.15 at 48 kHz.
  const float fc = 7200.0f / static_cast<float>(input_rate);
  taps_.resize(kTaps);
  float sum = 0.0f;
  for (size_t i = 0; i < kTaps; ++i) {
    const float m = static_cast<float>(static_cast<int>(i) - 32);
    // At the centre tap (i = 32) the quotient would be 0/0, so its limit 2 * fc is used.
    const float s = std::fabs(m) < 1e-6f ? 2.0f * fc : std::sin(kTwoPi * fc * m) / (kPi * m);
    const float w = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) * 0.015625f);
    taps_[i] = w * s;
    sum += taps_[i];
  }
  // Taps that sum to 1 keep a constant signal at its level.
  if (std::fabs(sum) > 1e-6f)
    for (auto& t : taps_) t /= sum;
  // The zeros stand for silence before the first sample.
  lin_.assign(kKeep + kBlock, 0.0f);
  fire_.resize(kBlock);
}

void Resampler::process(std::span<const float> samples, size_t channels,
                        std::vector<int16_t>& out) {
  if (channels == 0) channels = 1;
  if (samples.size() < channels) return;
  const size_t frames = samples.size() / channels;
  const float inv = static_cast<float>(channels);
  const float* p = samples.data();
  if (passthrough_) {
    for (size_t f = 0; f < frames; ++f, p += channels) {
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) sum += p[c];
      out.push_back(to_i16(sum / inv));
    }
    return;
  }
  const float* taps = taps_.data();
  float* lin = lin_.data();
  size_t f = 0;
  while (f < frames) {
    const size_t n = std::min(kBlock, frames - f);
    size_t fired = 0;
    for (size_t j = 0; j < n; ++j, p += channels) {
      float sum = 0.0f;
      for (size_t c = 0; c < channels; ++c) sum += p[c];
      lin[kKeep + j] = sum / inv;
      phase_ += 1.0;
      // At 44.1 kHz the ratio is 2.75625: the third frame fires and leaves 0.24375, so gaps are
      // mostly three frames and sometimes two. With a ratio above 1 a frame fires at most once, so
      // fire_ cannot overflow.
      if (phase_ < ratio_) continue;
      phase_ -= ratio_;
      fire_[fired++] = static_cast<uint32_t>(kKeep + j);
    }
    size_t i = 0;
    for (; i + 4 <= fired; i += 4) {
      const float* w0 = lin + fire_[i];
      const float* w1 = lin + fire_[i + 1];
      const float* w2 = lin + fire_[i + 2];
      const float* w3 = lin + fire_[i + 3];
      float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
      for (size_t k = 0; k < kTaps; ++k) {
        const float t = taps[k];
        // The lowest index is 64 - 64 = 0, the oldest kept sample.
        a0 += t * w0[-static_cast<ptrdiff_t>(k)];
        a1 += t * w1[-static_cast<ptrdiff_t>(k)];
        a2 += t * w2[-static_cast<ptrdiff_t>(k)];
        a3 += t * w3[-static_cast<ptrdiff_t>(k)];
      }
      out.push_back(to_i16(a0));
      out.push_back(to_i16(a1));
      out.push_back(to_i16(a2));
      out.push_back(to_i16(a3));
    }
    for (; i < fired; ++i) {
      const float* w = lin + fire_[i];
      float acc = 0.0f;
      for (size_t k = 0; k < kTaps; ++k) acc += taps[k] * w[-static_cast<ptrdiff_t>(k)];
      out.push_back(to_i16(acc));
    }
    // The ranges overlap when n is below 64: after 10 frames, 54 old samples and 10 new ones are
    // kept.
    std::memmove(lin, lin + n, kKeep * sizeof(float));
    f += n;
  }
}

}  // namespace tq::resample
