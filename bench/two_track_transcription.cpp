// Two-track transcription of a generated 10-minute recording against calling whisper_full
// directly on the same two tracks with the same parameters, in the same run. The model has
// the real tiny model's dimensions (width 384, 6 heads, 4 + 4 layers) with random weights.
// The ratio is our overhead: reading the files, echo suppression, silence checks and gates
// (target <= 1.10).
//
// Then the decoding thread count: 45 s of the system track decoded with 2, 4, 8 and
// all-but-one threads and with the count the rule picks at that moment, first on the machine
// as it is, then with a competing busy process per core. The rule's time should stay within
// 1.30x of the best count in both cases.
//
// Usage: bench_two_track_transcription [minutes=10]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_model.hpp"
#include "audio/transcriber.hpp"
#include "util/env.hpp"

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

const char* verdict(bool met) { return met ? "MET" : "MISSED"; }

double loadavg1() {
  double v = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v;
}

// One spinning child process per core until stop(); they die with us too.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    // Let the scheduler spread them before anything is measured.
    ::usleep(300 * 1000);
  }
  ~Load() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Seconds for one pass over samples with the given thread count: the best of reps, or of one
// run when that took over 10 s (a collapsed count needs no second look).
double decode_secs(whisper_context* ctx, const std::vector<float>& samples, int threads, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps && (r == 0 || best <= 10.0); ++r) {
    whisper_state* st = whisper_init_state(ctx);
    whisper_full_params p = tq::transcriber::whisper_pass_params("en", nullptr, threads);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = whisper_full_with_state(ctx, st, p, samples.data(), static_cast<int>(samples.size()));
    const double t = secs(std::chrono::steady_clock::now() - t0);
    whisper_free_state(st);
    if (rc != 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

// The fixed counts and the rule's pick, on the machine as it is now.
bool thread_case(const char* name, whisper_context* ctx, const std::vector<float>& samples, int cores) {
  const double load_before = loadavg1();
  std::vector<int> counts = {2, 4, 8, std::max(cores - 1, 2)};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::string line;
  double best = 1e300;
  int best_n = 0;
  for (int n : counts) {
    const double t = decode_secs(ctx, samples, n, 2);
    if (t < 0) return false;
    line += " " + std::to_string(n) + ": " + std::to_string(t).substr(0, 5) + " s,";
    if (t < best) {
      best = t;
      best_n = n;
    }
  }
  const auto elsewhere = tq::transcriber::busy_cores_elsewhere();
  const int picked = tq::transcriber::decode_threads();
  const double rule = decode_secs(ctx, samples, picked, 2);
  if (rule < 0) return false;
  const bool met = rule <= 1.30 * std::min(best, rule);
  std::printf("decoding %.0f s, %s (1-min load average before %.1f):%s best %d threads; the rule saw %d "
              "busy cores elsewhere and picked %d threads: %.2f s, %.2fx the best (target <= 1.30) %s\n",
              static_cast<double>(samples.size()) / 16000, name, load_before, line.c_str(), best_n,
              elsewhere ? static_cast<int>(*elsewhere) : -1, picked, rule, rule / best, verdict(met));
  std::fflush(stdout);
  return met;
}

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
  int threads = 0;
  int reference_segments = 0;
  auto reference_run = [&]() -> double {
    auto r0 = std::chrono::steady_clock::now();
    reference_segments = 0;
    for (const std::vector<float>* track : {&mic_clean, &*sys_read}) {
      whisper_state* st = whisper_init_state(ctx);
      threads = tq::transcriber::decode_threads();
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
  if (!segs) {
    std::fprintf(stderr, "two-track pass failed: %s\n", segs.error().chain().c_str());
    return 1;
  }
  if (before < 0 || after < 0) return 1;
  const double reference = (before + after) / 2;
  const double ratio = ours / reference;
  std::printf("two-track transcription of %.1f min: ours %.2f s, whisper_full directly %.2f s (%.2f before, "
              "%.2f after), ratio %.3f (target <= 1.10) %s; %zu segments kept of %d decoded, %d threads, echo "
              "delay %lld ms\n",
              minutes, ours, reference, before, after, ratio, verdict(ratio <= 1.10), segs->size(),
              reference_segments, threads, static_cast<long long>(delay_ms));
  std::fflush(stdout);

  // TQ_BENCH_THREADS=0 leaves the thread-count cases out.
  if (tq::env::get("TQ_BENCH_THREADS").value_or("1") != "0") {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<float> piece(sys_read->begin(), sys_read->begin() + std::min<size_t>(sys_read->size(), 45 * 16000));
    thread_case("machine as it is", ctx, piece, cores);
    Load load(cores);
    const std::string name = "one competing process per core (" + std::to_string(load.size()) + ")";
    thread_case(name.c_str(), ctx, piece, cores);
  }
  whisper_free(ctx);
  fs::remove_all(dir);
  return 0;
}
