// The end of a meeting should cost the same whatever its length. For two-track recordings of
// 5, 20 and 60 minutes, the incremental worker first works through each recording (not
// timed); then the finalisation check plus the transcription of the tails is timed, and so
// is an offline pass over the whole recording. The finalisation times should stay within
// 1.5x of each other and far below the offline passes. The model has the real tiny model's
// dimensions (width 384, 6 heads, 4 + 4 layers) with random weights.
//
// The generated talk pauses for 1.2 s every P seconds, with P chosen per length so that every
// recording ends about 25 s after its last chunk: the tails, and so the work left at the end,
// are alike and the figures compare the lengths rather than where the last cut happened to
// fall.
//
// Usage: bench_incremental_finalize [minutes...]   (default: 5 20 60)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/incremental.hpp"
#include "audio/transcriber.hpp"
#include "bench_model.hpp"
#include "tracks/wav_writer.hpp"

namespace fs = std::filesystem;
using namespace tq;

namespace {

constexpr double kTail = 25.0;
constexpr size_t kRate = 16000;

double secs(std::chrono::steady_clock::duration x) { return std::chrono::duration<double>(x).count(); }

// Sleeps that only yield: the tracks are complete before the worker starts.
class NoWaitClock final : public Clock {
 public:
  int64_t wall_ms() override { return now_ms(); }
  int64_t mono_ms() override { return ::tq::mono_ms(); }
  bool sleep_for(int64_t, StopFlag* stop) override {
    std::this_thread::yield();
    return stop && stop->stop_requested();
  }
};

bool write_wav(const fs::path& p, const std::vector<float>& x) {
  auto w = wav_writer::WavWriter::create(p);
  if (!w) return false;
  std::vector<int16_t> block;
  for (size_t at = 0; at < x.size(); at += 65536) {
    block.clear();
    for (size_t i = at; i < std::min(x.size(), at + 65536); ++i)
      block.push_back(static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f)));
    if (!w->write_samples(block)) return false;
  }
  return w->finalize().ok();
}

// Syllable bursts of noise in phrases, silent in the pauses at every multiple of period.
std::vector<float> talk(size_t n, uint32_t seed, double period) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  float g = 0.2f;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2400 == 0) g = 0.05f + 0.25f * (d(rng) + 1.0f) / 2.0f;
    v[i] = g * d(rng);
  }
  for (double t = period; t * kRate < static_cast<double>(n); t += period) {
    const size_t a = static_cast<size_t>((t - 0.6) * kRate), b = std::min(n, static_cast<size_t>((t + 0.6) * kRate));
    std::fill(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b), 0.0f);
  }
  return v;
}

// A pause period in [51, 59] s that leaves about kTail seconds after the last 60 s chunk.
double pause_period(double seconds) {
  for (int chunks = 1; chunks < 1000; ++chunks) {
    const double p = (seconds - kTail + 0.4) / chunks;
    if (p >= 51.0 && p <= 59.0) return p;
  }
  return 55.0;
}

struct Figures {
  double minutes = 0, worker = 0, prepare = 0, aec_finish = 0, decode = 0, offline = 0;
  uint32_t mic_chunks = 0, sys_chunks = 0;
  double mic_tail = 0, sys_tail = 0;
  bool valid = false;
};

Figures run(double minutes, const fs::path& dir, const fs::path& model) {
  Figures f;
  f.minutes = minutes;
  const size_t n = static_cast<size_t>(minutes * 60 * kRate);
  const double period = pause_period(minutes * 60);
  const fs::path mp = dir / "rec-bench.wav", sp = dir / "sys-bench.wav";
  {
    std::vector<float> sys = talk(n, 1, period), own = talk(n, 2, period), mic(n);
    for (size_t i = 0; i < n; ++i) mic[i] = own[i] * 0.8f + (i >= 4000 ? 0.3f * sys[i - 4000] : 0.0f);
    if (!write_wav(mp, mic) || !write_wav(sp, sys)) return f;
  }

  auto cell = std::make_shared<Locked<transcriber::Transcriber>>();
  cell->value.set_model_path(model);
  cell->value.set_language("en");
  if (!cell->value.ensure_loaded()) return f;
  auto tref = incremental::TranscriberRef::over(cell);
  auto dref = incremental::DiarizerRef::over(std::make_shared<Locked<diarizer::Diarizer>>());

  // The recording's worker, until no whole chunk is left on either track.
  auto state = std::make_shared<Locked<incremental::IncState>>();
  {
    auto& s = state->value;
    s.mic_path = mp.string();
    s.sys_path = sp.string();
    s.model_path = model;
    s.language = "en";
    s.aec = incremental::AecPhase::waiting();
    s.valid = true;
  }
  incremental::WorkerIo io;
  io.clock = std::make_shared<NoWaitClock>();
  auto stop = std::make_shared<StopFlag>();
  const uint64_t chunk = incremental::chunk_samples();
  const auto w0 = std::chrono::steady_clock::now();
  std::thread worker([&] { incremental::worker_loop(tref, dref, state, stop, io); });
  // (Or until nothing has moved for 10 minutes, which the figures would show as missing chunks.)
  uint64_t last = 0;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(state->mu);
    const auto& s = state->value;
    if (!s.valid || (n - s.mic_consumed < chunk && n - s.sys_consumed < chunk)) break;
    const uint64_t progress = s.mic_consumed + s.sys_consumed + (s.aec.is_running() ? s.aec.canceller->position() : 0);
    if (progress != last) {
      last = progress;
      moved = std::chrono::steady_clock::now();
    } else if (secs(std::chrono::steady_clock::now() - moved) > 600) {
      break;
    }
  }
  stop->request_stop();
  worker.join();
  f.worker = secs(std::chrono::steady_clock::now() - w0);

  // The end of the meeting: the check, then the tails.
  const auto t0 = std::chrono::steady_clock::now();
  std::lock_guard lk(state->mu);
  f.valid = state->value.valid;
  f.mic_chunks = state->value.mic_chunks;
  f.sys_chunks = state->value.sys_chunks;
  f.mic_tail = static_cast<double>(n - state->value.mic_consumed) / kRate;
  f.sys_tail = static_cast<double>(n - state->value.sys_consumed) / kRate;
  auto in = incremental::prepare_finalize(state->value, mp, sp, model, "en");
  const auto t1 = std::chrono::steady_clock::now();
  if (!in) {
    std::fprintf(stderr, "finalisation check failed: %s\n", in.error().message().c_str());
    f.valid = false;
    return f;
  }
  auto segs = cell->value.transcribe_incremental_finalize(in->mic, in->sys, in->echo_suppression_applied,
                                                          in->echo_delay_ms, std::nullopt, {});
  const auto t2 = std::chrono::steady_clock::now();
  if (!segs) f.valid = false;
  f.prepare = secs(t1 - t0);
  f.aec_finish = in->aec_finish_secs;
  f.decode = secs(t2 - t1);

  const auto o0 = std::chrono::steady_clock::now();
  auto offline = cell->value.transcribe_two_track_segments(mp, sp, std::nullopt, {});
  f.offline = secs(std::chrono::steady_clock::now() - o0);
  if (!offline) f.valid = false;
  fs::remove(mp);
  fs::remove(sp);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::max(0.5, std::atof(argv[i])));
  if (lengths.empty()) lengths = {5, 20, 60};
  const auto made = tq::bench::make_tiny_dims_model("incremental");
  if (!made) return 1;
  const fs::path model = *made;
  const fs::path dir = model.parent_path();
  ::setenv("TARNQUILL_INC_CHUNK_SECS", "60", 1);

  std::vector<Figures> all;
  for (double m : lengths) {
    Figures f = run(m, dir, model);
    if (!f.valid) {
      std::fprintf(stderr, "%.1f min: the incremental state was not usable\n", m);
      fs::remove_all(dir);
      return 1;
    }
    std::printf("%5.1f min: end of meeting %.2f s (check %.2f s, of it echo %.2f s; tails %.2f s; tails mic %.1f s, "
                "sys %.1f s after %u/%u chunks), offline pass %.2f s (%.1fx the end), worker %.1f s\n",
                m, f.prepare + f.decode, f.prepare, f.aec_finish, f.decode, f.mic_tail, f.sys_tail, f.mic_chunks,
                f.sys_chunks, f.offline, f.offline / (f.prepare + f.decode), f.worker);
    std::fflush(stdout);
    all.push_back(f);
  }
  double lo = 1e300, hi = 0;
  for (const auto& f : all) {
    lo = std::min(lo, f.prepare + f.decode);
    hi = std::max(hi, f.prepare + f.decode);
  }
  std::printf("end-of-meeting spread: longest/shortest %.2f (target <= 1.50); %d decode threads\n", hi / lo,
              transcriber::decode_threads());
  fs::remove_all(dir);
  return 0;
}
