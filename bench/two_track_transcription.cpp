// Two-track transcription of a generated 10-minute recording against calling whisper_full
// directly on the same two tracks with the same parameters, in the same run. The model has
// the real tiny model's dimensions (width 384, 6 heads, 4 + 4 layers) with random weights.
// The ratio is our overhead: reading the files, echo suppression, silence checks and gates
// (target <= 1.10).
//
// Usage: bench_two_track_transcription [minutes=10]
#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_model.hpp"
#include "audio/transcriber.hpp"

namespace fs = std::filesystem;

namespace {

void put(std::ofstream& o, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

void write_wav(const fs::path& p, const std::vector<float>& x) {
  std::ofstream o(p, std::ios::binary);
  const uint32_t data = static_cast<uint32_t>(x.size() * 2);
  o.write("RIFF", 4);
  put(o, 36 + data, 4);
  o.write("WAVEfmt ", 8);
  put(o, 16, 4);
  put(o, 1, 2);
  put(o, 1, 2);
  put(o, 16000, 4);
  put(o, 32000, 4);
  put(o, 2, 2);
  put(o, 16, 2);
  o.write("data", 4);
  put(o, data, 4);
  for (float v : x) put(o, static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0f)), 2);
}

// Speech-like: syllable bursts of noise, phrases with pauses between them.
std::vector<float> talk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::uniform_int_distribution<int> phrase(16000 * 2, 16000 * 6), pause(16000 / 2, 16000 * 2);
  std::vector<float> v(n, 0.0f);
  size_t i = 0;
  while (i < n) {
    const size_t end = std::min(n, i + static_cast<size_t>(phrase(rng)));
    float g = 0.2f;
    for (; i < end; ++i) {
      if (i % 2400 == 0) g = 0.05f + 0.25f * (d(rng) + 1.0f) / 2.0f;
      v[i] = g * d(rng);
    }
    i += static_cast<size_t>(pause(rng));
  }
  return v;
}

double secs(std::chrono::steady_clock::duration x) { return std::chrono::duration<double>(x).count(); }

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 10.0;
  const auto made = tq::bench::make_tiny_dims_model("two-track");
  if (!made) return 1;
  const fs::path model = *made;
  const fs::path dir = model.parent_path();

  const size_t n = static_cast<size_t>(minutes * 60 * 16000);
  std::vector<float> sys = talk(n, 1), own = talk(n, 2);
  std::vector<float> mic(n);
  for (size_t i = 0; i < n; ++i) mic[i] = own[i] * 0.8f + (i >= 4000 ? 0.3f * sys[i - 4000] : 0.0f);
  write_wav(dir / "rec-bench.wav", mic);
  write_wav(dir / "sys-bench.wav", sys);

  // The reference decodes exactly the buffers our call decodes: the tracks as read back from
  // the files, the microphone echo-suppressed as our call does it (outside the timing).
  auto mic_read = tq::transcriber::read_wav_as_f32(dir / "rec-bench.wav");
  auto sys_read = tq::transcriber::read_wav_as_f32(dir / "sys-bench.wav");
  if (!mic_read || !sys_read) return 1;
  auto [mic_clean, delay_ms] = tq::transcriber::aec_mic_prepass(*mic_read, *sys_read);
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = true;
  cp.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cp);
  if (!ctx) return 1;
  const int threads = tq::transcriber::decode_threads();
  int reference_segments = 0;
  auto reference_run = [&]() -> double {
    auto r0 = std::chrono::steady_clock::now();
    reference_segments = 0;
    for (const std::vector<float>* track : {&mic_clean, &*sys_read}) {
      whisper_state* st = whisper_init_state(ctx);
      whisper_full_params p = tq::transcriber::whisper_pass_params("en", nullptr, threads);
      if (whisper_full_with_state(ctx, st, p, track->data(), static_cast<int>(track->size())) != 0) return -1;
      reference_segments += whisper_full_n_segments_from_state(st);
      whisper_free_state(st);
    }
    return secs(std::chrono::steady_clock::now() - r0);
  };

  // Our call, with the language pinned so both decode with the same parameters. The
  // reference runs before and after it, so a change of machine load shows in the figures.
  tq::transcriber::Transcriber t;
  t.set_model_path(model);
  t.set_language("en");
  if (!t.ensure_loaded()) return 1;
  const double before = reference_run();
  auto t0 = std::chrono::steady_clock::now();
  auto segs = t.transcribe_two_track_segments(dir / "rec-bench.wav", dir / "sys-bench.wav", std::nullopt, {});
  const double ours = secs(std::chrono::steady_clock::now() - t0);
  const double after = reference_run();
  whisper_free(ctx);
  fs::remove_all(dir);
  if (!segs) {
    std::fprintf(stderr, "two-track pass failed: %s\n", segs.error().chain().c_str());
    return 1;
  }
  if (before < 0 || after < 0) return 1;
  const double reference = (before + after) / 2;

  std::printf("two-track transcription of %.1f min: ours %.2f s, whisper_full directly %.2f s (%.2f before, "
              "%.2f after), ratio %.3f (target <= 1.10); %zu segments kept of %d decoded, %d threads, echo delay "
              "%lld ms\n",
              minutes, ours, reference, before, after, ours / reference, segs->size(), reference_segments, threads,
              static_cast<long long>(delay_ms));
  return 0;
}
