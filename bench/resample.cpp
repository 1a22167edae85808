// Resampling 48 kHz stereo f32 to 16 kHz mono i16 on one core, as a multiple of real time
// (target >= 500x), beside libsoxr on the same input in the same run (a reference point
// only: its filter is not ours and must not replace it).
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "tracks/resample.hpp"

#ifdef TQ_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr size_t kRate = 48000, kSeconds = 60, kChunkFrames = 480;  // 10 ms device buffers

// Runs `pass` over the whole input until at least half a second has been spent; answers the
// best pass's speed as a multiple of real time.
template <typename F>
double speed(F&& pass) {
  double best = 1e30;
  double spent = 0;
  int runs = 0;
  while (spent < 0.5 || runs < 3) {
    auto t0 = Clock::now();
    pass();
    double s = secs(Clock::now() - t0);
    best = std::min(best, s);
    spent += s;
    ++runs;
  }
  return static_cast<double>(kSeconds) / best;
}

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);

  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> in(kRate * kSeconds * 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    const float tone = 0.3f * std::sin(static_cast<float>(i) * 0.001f);
    in[i] = tone + d(rng);
    in[i + 1] = tone - d(rng);
  }
  std::vector<int16_t> out;
  out.reserve(16000 * kSeconds + 16);

  size_t ours_n = 0;
  const double ours = speed([&] {
    out.clear();
    tq::resample::Resampler r(kRate);
    for (size_t at = 0; at < in.size(); at += kChunkFrames * 2)
      r.process(std::span<const float>(in.data() + at, std::min(kChunkFrames * 2, in.size() - at)), 2, out);
    ours_n = out.size();
  });
  std::printf("resample 48 kHz stereo f32 -> 16 kHz mono i16: %.0fx real time on one core (target >= 500x), %zu samples\n",
              ours, ours_n);

#ifdef TQ_HAVE_SOXR
  // libsoxr has no down-mix: the same mono mix is done first, inside the timed pass.
  std::vector<float> mono(kChunkFrames);
  std::vector<int16_t> chunk(kChunkFrames);
  size_t soxr_n = 0;
  const double sx = speed([&] {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(kRate, 16000, 1, &err, &io, &q, nullptr);
    if (!s) return;
    soxr_n = 0;
    for (size_t at = 0; at < in.size(); at += kChunkFrames * 2) {
      const size_t frames = std::min(kChunkFrames, (in.size() - at) / 2);
      for (size_t f = 0; f < frames; ++f) mono[f] = (in[at + 2 * f] + in[at + 2 * f + 1]) / 2.0f;
      size_t done = 0;
      soxr_process(s, mono.data(), frames, nullptr, chunk.data(), chunk.size(), &done);
      soxr_n += done;
    }
    soxr_delete(s);
  });
  std::printf("libsoxr (HQ) on the same input: %.0fx real time, %zu samples; ours / libsoxr = %.2f\n", sx, soxr_n,
              ours / sx);
#else
  std::printf("libsoxr not found at build time: no reference measured\n");
#endif
  return 0;
}
