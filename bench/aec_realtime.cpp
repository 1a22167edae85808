// Echo canceller speed at 16 kHz on one core, as a multiple of real time (target >= 50x).
// The far side talks the whole time, so every sample takes the full filter and update path.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/aec.hpp"
#include "audio/transcriber.hpp"

int main() {
  constexpr size_t kRate = 16000, kSeconds = 60, n = kRate * kSeconds;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> sys(n), mic(n);
  float g = 0.3f;
  for (size_t i = 0; i < n; ++i) {
    if (i % 1600 == 0) g = 0.05f + 0.3f * (d(rng) + 1.0f) / 2.0f;
    sys[i] = g * d(rng);
  }
  for (size_t i = 0; i < n; ++i) mic[i] = (i >= 4000 ? 0.5f * sys[i - 4000] : 0.0f) + 0.003f * d(rng);

  using clock = std::chrono::steady_clock;
  auto secs = [](clock::duration x) { return std::chrono::duration<double>(x).count(); };

  auto t0 = clock::now();
  tq::aec::EchoCanceller c(4000, tq::aec::estimate_ref_gain(mic, sys, 4000));
  std::vector<float> out;
  c.process_block(mic, sys, out);
  const double canceller = secs(clock::now() - t0);

  t0 = clock::now();
  auto [cleaned, delay_ms] = tq::transcriber::aec_mic_prepass(mic, sys);
  const double prepass = secs(clock::now() - t0);

  const double audio = static_cast<double>(kSeconds);
  std::printf("aec canceller: %.0f s of audio in %.2f s = %.1fx real time (target >= 50x), erle %.1f dB\n", audio,
              canceller, audio / canceller, c.erle_db().value_or(0.0));
  std::printf("aec prepass (delay estimate + gain + canceller): %.2f s = %.1fx real time, delay %lld ms\n", prepass,
              audio / prepass, static_cast<long long>(delay_ms));
  return 0;
}
