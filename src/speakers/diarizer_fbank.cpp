// The Kaldi-compatible filter bank behind the speaker embeddings. Stored voiceprints depend
// on these numbers, so the parameters are fixed here and nowhere else.
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "speakers/diarizer.hpp"

namespace tq::diarizer {
namespace {

// At 400 samples for 25 ms the input is taken as 16 kHz audio. Frames advance by 160 samples, so
// neighbours share 240.
constexpr size_t kFrameLength = 400;  // 25 ms
constexpr size_t kFrameShift = 160;   // 10 ms
// A power of two, as the radix-2 FFT needs. The 400 windowed samples fill the start and the
// remaining 112 slots are zero.
constexpr size_t kFft = 512;
constexpr double kPreemph = 0.97;
constexpr double kLowFreq = 20.0;

double mel_scale(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

struct Tables {
  std::array<double, kFrameLength> window{};
  std::array<std::complex<double>, kFft / 2> twiddle{};
  std::array<size_t, kFft> bitrev{};
  // Per mel bin: first FFT bin and its weights.
  std::array<size_t, kMelBins> first{};
  // A bin's weights are contiguous: weights[b][i] belongs to FFT bin first[b] + i.
  std::array<std::vector<double>, kMelBins> weights{};

  Tables() {
    // Dividing by the length minus one makes the window symmetric, with both end samples at about
    // zero.
    const double a = 2.0 * M_PI / static_cast<double>(kFrameLength - 1);
    for (size_t i = 0; i < kFrameLength; ++i)
      window[i] = std::pow(0.5 - 0.5 * std::cos(a * static_cast<double>(i)), 0.85);
    // Half a turn is enough, because the butterflies get the other half by subtracting.
    for (size_t k = 0; k < kFft / 2; ++k)
      twiddle[k] = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / kFft);
    size_t bits = 0;
    while ((size_t{1} << bits) < kFft) ++bits;
    for (size_t i = 0; i < kFft; ++i) {
      size_t r = 0;
      // Mirrors the nine index bits, so 1 becomes 256 and 3 becomes 384.
      for (size_t b = 0; b < bits; ++b)
        if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
      bitrev[i] = r;
    }
    const double nyquist = kSampleRate / 2.0;
    const double bin_width = static_cast<double>(kSampleRate) / kFft;
    const double mel_low = mel_scale(kLowFreq), mel_high = mel_scale(nyquist);
    const double delta = (mel_high - mel_low) / static_cast<double>(kMelBins + 1);
    // Triangles are evenly spaced in mel and overlap by half: the centre of bin b is the left edge
    // of bin b + 1.
    for (size_t b = 0; b < kMelBins; ++b) {
      const double left = mel_low + static_cast<double>(b) * delta;
      const double center = left + delta, right = center + delta;
      bool started = false;
      for (size_t i = 0; i < kFft / 2; ++i) {
        const double mel = mel_scale(bin_width * static_cast<double>(i));
        if (mel > left && mel < right) {
          const double w = mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
          if (!started) {
            first[b] = i;
            started = true;
          }
          // Mel rises with i, so the hits for one bin are consecutive and each adds one weight. A
          // triangle that catches no FFT bin keeps an empty list, and its energy is then zero.
          weights[b].resize(i - first[b] + 1, 0.0);
          weights[b][i - first[b]] = w;
        }
      }
    }
  }
};

// Built on the first call and read-only afterwards; C++ makes that initialization happen once even
// with concurrent callers.
const Tables& tables() {
  static const Tables t;
  return t;
}

// In-place radix-2 FFT on split real and imaginary parts (plain arithmetic: the library's
// complex product checks for infinities on every multiply).
void fft(std::array<double, kFft>& re, std::array<double, kFft>& im, const Tables& t) {
  // Swapping only when the target index is larger exchanges each pair once; without the test a
  // second swap would undo the first.
  for (size_t i = 0; i < kFft; ++i)
    if (t.bitrev[i] > i) {
      std::swap(re[i], re[t.bitrev[i]]);
      std::swap(im[i], im[t.bitrev[i]]);
    }
  for (size_t len = 2; len <= kFft; len <<= 1) {
    // The one twiddle table serves every stage by striding: for len 8 the step is 64, giving
    // entries 0, 64, 128 and 192.
    const size_t step = kFft / len, half = len / 2;
    for (size_t i = 0; i < kFft; i += len)
      for (size_t j = 0; j < half; ++j) {
        const double wr = t.twiddle[j * step].real(), wi = t.twiddle[j * step].imag();
        const size_t a = i + j, b = a + half;
        const double vr = re[b] * wr - im[b] * wi, vi = re[b] * wi + im[b] * wr;
        // The b half is written first because it needs the old value at a.
        re[b] = re[a] - vr;
        im[b] = im[a] - vi;
        re[a] += vr;
        im[a] += vi;
      }
  }
}

}  // namespace

size_t fbank_frame_count(size_t samples) {
  // The guard also keeps the unsigned subtraction from wrapping. 400 to 559 samples give one
  // frame, 560 give two; a tail too short for a frame is dropped.
  if (samples < kFrameLength) return 0;
  return 1 + (samples - kFrameLength) / kFrameShift;
}

Fbank compute_fbank(std::span<const float> samples) {
  const Tables& t = tables();
  Fbank out;
  out.frames = fbank_frame_count(samples.size());
  out.values.resize(out.frames * kMelBins);
  const float floor = std::numeric_limits<float>::epsilon();
  std::array<double, kFrameLength> frame{};
  std::array<double, kFft> re{}, im{};
  std::array<double, kFft / 2 + 1> power{};
  for (size_t f = 0; f < out.frames; ++f) {
    const float* src = samples.data() + f * kFrameShift;
    double mean = 0.0;
    for (size_t i = 0; i < kFrameLength; ++i) {
      frame[i] = src[i];
      mean += frame[i];
    }
    mean /= kFrameLength;
    for (auto& v : frame) v -= mean;
    // Runs backwards so each sample subtracts its unmodified predecessor.
    for (size_t i = kFrameLength - 1; i > 0; --i) frame[i] -= kPreemph * frame[i - 1];
    // The first sample has no predecessor and uses itself, leaving 3 % of its value.
    frame[0] -= kPreemph * frame[0];
    // Both arrays are refilled for each frame because the FFT overwrites them in place.
    for (size_t i = 0; i < kFft; ++i) {
      re[i] = i < kFrameLength ? frame[i] * t.window[i] : 0.0;
      im[i] = 0.0;
    }
    fft(re, im, t);
    for (size_t k = 0; k <= kFft / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* row = out.values.data() + f * kMelBins;
    for (size_t b = 0; b < kMelBins; ++b) {
      double e = 0.0;
      const auto& w = t.weights[b];
      for (size_t i = 0; i < w.size(); ++i) e += w[i] * power[t.first[b] + i];
      // The floor keeps the logarithm finite: a silent frame gives about -15.94 in every bin
      // instead of minus infinity.
      row[b] = std::log(std::max(static_cast<float>(e), floor));
    }
  }
  return out;
}

}  // namespace tq::diarizer
