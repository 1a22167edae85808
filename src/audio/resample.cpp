/*
 * Turns interleaved float audio into mono 16-bit samples at kOutRate. Faster input runs through a
 * low-pass filter that is evaluated only where an output sample is due; other input is just mixed
 * down. The ring of past samples, its position and the phase carry over between calls, so a stream
 * may arrive in blocks of any size.
 */
#include "audio/resample.hpp"

#include <cmath>

namespace tq::resample {

int16_t to_i16(float v) {
  // NaN passes both comparisons below, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  float s = v * 32767.0f;
  if (s >= 32767.0f) return 32767;
  if (s <= -32768.0f) return -32768;
  return static_cast<int16_t>(s);  // truncates toward zero
}

Resampler::Resampler(uint32_t input_rate) {
  const double ratio = static_cast<double>(input_rate) / kOutRate;
  if (ratio <= 1.0) return;  // pass-through
  passthrough_ = false;
  ratio_ = ratio;
  constexpr float kPi = 3.1415927f;
  constexpr float kTwoPi = 6.2831855f;
  // The 7,200 Hz cutoff as a fraction of the input rate: 0.15 at 48,000 Hz.
  const float fc = 7200.0f / static_cast<float>(input_rate);
  taps_.resize(kTaps);
  float sum = 0.0f;
  for (size_t i = 0; i < kTaps; ++i) {
    const float m = static_cast<float>(static_cast<int>(i) - 32);
    const float s = std::fabs(m) < 1e-6f ? 2.0f * fc : std::sin(kTwoPi * fc * m) / (kPi * m);
    const float w = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) * 0.015625f);
    taps_[i] = w * s;
    sum += taps_[i];
  }
  // Scales the taps to sum to 1, so a steady level keeps its loudness.
  if (std::fabs(sum) > 1e-6f)
    for (auto& t : taps_) t /= sum;
  history_.assign(kTaps, 0.0f);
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
  constexpr size_t L = kTaps;
  const float* taps = taps_.data();
  float* hist = history_.data();
  for (size_t f = 0; f < frames; ++f, p += channels) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += p[c];
    hist[pos_] = sum / inv;
    if (++pos_ == L) pos_ = 0;
    phase_ += 1.0;
    // With a ratio of 2.5, outputs fall on frames 3, 5, 8 and 10; the remainder kept in phase_
    // prevents drift.
    if (phase_ < ratio_) continue;
    phase_ -= ratio_;
    // Newest sample sits at pos_-1; walk back through the ring in two straight runs so
    // the loop needs no modulo (same order of accumulation as tap by tap).
    float acc = 0.0f;
    size_t k = 0;
    for (size_t h = pos_; h-- > 0; ++k) acc += taps[k] * hist[h];
    for (size_t h = L; k < L; ++k) acc += taps[k] * hist[--h];
    out.push_back(to_i16(acc));
  }
}

}  // namespace tq::resample
