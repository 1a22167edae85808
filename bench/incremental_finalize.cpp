// The end of a meeting should cost the same whatever its length. For two-track recordings of
// 5 and 60 minutes (by default), the incremental worker first works through each recording
// (not timed) on a real application state with stand-in speaker models; then the whole
// finalisation is timed, and again with TARNQUILL_FORCE_OFFLINE, which transcribes both
// tracks afresh. The incremental finalisations should stay within 1.5x of each other and at
// least 4x below the offline ones. The model has the real tiny model's dimensions (width
// 384, 6 heads, 4 + 4 layers) with random weights.
//
// The generated talk pauses for 1.2 s every P seconds, with P chosen per length so that every
// recording ends about 25 s after its last chunk: the tails, and so the work left at the end,
// are alike and the figures compare the lengths rather than where the last cut happened to
// fall.
//
// The check at the start of the finalisation (whether the chunks still fit the recording) is
// also timed alone, on copies of the state: fed from what the worker read, and as a whole
// read of both files, its reference. Both must give the same inputs; the fed check should
// not grow with the length (longest/shortest <= 1.5).
//
// Usage: bench_incremental_finalize [minutes...]   (default: 5 60)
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

#include "app/commands/finalize.hpp"
#include "app/lib.hpp"
#include "audio/incremental.hpp"
#include "audio/models.hpp"
#include "audio/transcriber.hpp"
#include "bench_model.hpp"
#include "platform/paths.hpp"
#include "support/diarizer_fakes.hpp"
#include "tracks/wav_writer.hpp"
#include "util/fs.hpp"

namespace stdfs = std::filesystem;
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

bool write_wav(const stdfs::path& p, const std::vector<float>& x) {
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

struct Stage {
  double total = 0, cluster = 0, tail = 0, aec_tail = 0;
  std::string mode;
};

struct Figures {
  double minutes = 0, worker = 0;
  double check = 0, check_whole_read = 0;  // the check alone: fed from the worker's reads, and reading the files
  bool check_same = false;
  uint32_t mic_chunks = 0, sys_chunks = 0;
  double mic_tail = 0, sys_tail = 0;
  Stage incremental, offline;
  bool valid = false;
};

void cache_stand_in(const stdfs::path& data, const char* file) {
  const stdfs::path p = models::cache_path(data, file);
  stdfs::create_directories(p.parent_path());
  (void)tq::fs::write_file_atomic(p, std::string(4096, 'm'));
}

// One finalisation on the application state; its stages as it recorded them.
std::optional<Stage> finalize(app::App& app, app::AppState& st, const commands::FinalizeRequest& req) {
  auto r = commands::finalize_recording(app, st, req);
  if (!r) {
    std::fprintf(stderr, "finalisation failed: %s\n", r.error().message().c_str());
    return std::nullopt;
  }
  auto t = *st.pipeline_timing.lock();
  if (!t) return std::nullopt;
  return Stage{t->total_secs, t->cluster_secs, t->tail_secs, t->echo_tail_secs, t->mode};
}

Figures run(double minutes, const stdfs::path& dir, const stdfs::path& generated) {
  Figures f;
  f.minutes = minutes;
  const size_t n = static_cast<size_t>(minutes * 60 * kRate);
  const double period = pause_period(minutes * 60);
  const stdfs::path mp = dir / "rec-bench.wav", sp = dir / "sys-bench.wav";
  {
    std::vector<float> sys = talk(n, 1, period), own = talk(n, 2, period), mic(n);
    for (size_t i = 0; i < n; ++i) mic[i] = own[i] * 0.8f + (i >= 4000 ? 0.3f * sys[i - 4000] : 0.0f);
    if (!write_wav(mp, mic) || !write_wav(sp, sys)) return f;
  }

  // A real application state over a fresh data folder: the speech model in the cache under the
  // catalogue's name, stand-in speaker models, a database of its own.
  const stdfs::path data = paths::data_dir();
  stdfs::remove_all(data);
  const stdfs::path model = models::cache_path(data, "ggml-small.bin");
  stdfs::create_directories(model.parent_path());
  stdfs::create_symlink(generated, model);
  cache_stand_in(data, diarizer::kSegmentationFile);
  cache_stand_in(data, diarizer::kEmbeddingFile);
  testing::FakeModels speaker_models;
  app::Services services;
  services.session_loader = speaker_models.loader();
  app::QueueMainThread main;
  app::App app(main, commands::Registry{});
  app.manage(app::AppState::build(db::Db::open((data / "quennet.sqlite").string()).value(), services));
  auto st = app.state();
  {
    auto t = st->transcriber.lock();
    t->set_model_path(model);
    t->set_language("en");
    if (!t->ensure_loaded()) return f;
  }
  st->diarizer.lock()->set_paths(models::cache_path(data, diarizer::kSegmentationFile),
                                 models::cache_path(data, diarizer::kEmbeddingFile));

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
  st->incremental.lock()->state = state;
  incremental::WorkerIo io;
  io.clock = std::make_shared<NoWaitClock>();
  auto stop = std::make_shared<StopFlag>();
  const uint64_t chunk = incremental::chunk_samples();
  const auto w0 = std::chrono::steady_clock::now();
  std::thread worker([&, tref = st->transcriber.shared_ref(), dref = st->diarizer.shared_ref()] {
    incremental::worker_loop(tref, dref, state, stop, io);
  });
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
  {
    std::lock_guard lk(state->mu);
    f.valid = state->value.valid;
    f.mic_chunks = state->value.mic_chunks;
    f.sys_chunks = state->value.sys_chunks;
    f.mic_tail = static_cast<double>(n - state->value.mic_consumed) / kRate;
    f.sys_tail = static_cast<double>(n - state->value.sys_consumed) / kRate;
  }

  // The check alone on copies of the state, the reference reading both files whole.
  {
    auto timed_check = [&](bool keep_prefixes) -> std::pair<double, std::optional<incremental::FinalizeInputs>> {
      incremental::IncState copy;
      {
        std::lock_guard lk(state->mu);
        copy = state->value;
      }
      if (!keep_prefixes) copy.mic_prefix = copy.sys_prefix = {};
      const auto c0 = std::chrono::steady_clock::now();
      auto r = incremental::prepare_finalize(copy, mp, sp, model, "en");
      const double t = secs(std::chrono::steady_clock::now() - c0);
      if (!r) return {t, std::nullopt};
      return {t, std::move(*r)};
    };
    auto [whole_secs, whole] = timed_check(false);
    auto [fed_secs, fed] = timed_check(true);
    f.check = fed_secs;
    f.check_whole_read = whole_secs;
    f.check_same = whole && fed && whole->mic && fed->mic && whole->sys && fed->sys &&
                   whole->echo_suppression_applied == fed->echo_suppression_applied &&
                   whole->echo_delay_ms == fed->echo_delay_ms && whole->mic->samples == fed->mic->samples &&
                   whole->sys->samples == fed->sys->samples && whole->mic->consumed == fed->mic->consumed &&
                   whole->sys->consumed == fed->sys->consumed;
  }

  // The end of the meeting, then the same recording with the offline switch.
  commands::FinalizeRequest req;
  req.whisper_model_id = "ggml-small";
  req.mic_path = mp.string();
  req.sys_path = sp.string();
  req.language = "en";
  req.diarize = true;
  auto inc = finalize(app, *st, req);
  ::setenv("TARNQUILL_FORCE_OFFLINE", "1", 1);
  auto off = finalize(app, *st, req);
  ::unsetenv("TARNQUILL_FORCE_OFFLINE");
  if (!inc || !off || inc->mode != "incremental") f.valid = false;
  if (inc) f.incremental = *inc;
  if (off) f.offline = *off;
  stdfs::remove(mp);
  stdfs::remove(sp);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::max(0.5, std::atof(argv[i])));
  if (lengths.empty()) lengths = {5, 60};
  const auto made = tq::bench::make_tiny_dims_model("incremental");
  if (!made) return 1;
  const stdfs::path model = *made;
  const stdfs::path dir = model.parent_path();
  ::setenv("TARNQUILL_INC_CHUNK_SECS", "60", 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // The finalisation's own log lines would drown the figures.
  const int saved_err = ::dup(2);
  const std::string log_path = (dir / "finalize.log").string();

  std::vector<Figures> all;
  for (double m : lengths) {
    std::fflush(stderr);
    if (FILE* lf = std::fopen(log_path.c_str(), "w")) {
      ::dup2(::fileno(lf), 2);
      std::fclose(lf);
    }
    Figures f = run(m, dir, model);
    std::fflush(stderr);
    ::dup2(saved_err, 2);
    if (!f.valid) {
      std::fprintf(stderr, "%.1f min: the incremental finalisation did not run (log: %s)\n", m, log_path.c_str());
      return 1;
    }
    const Stage& i = f.incremental;
    const Stage& o = f.offline;
    if (!f.check_same) {
      std::fprintf(stderr, "%.1f min: the check fed from the worker's reads gave other inputs than the whole read\n", m);
      return 1;
    }
    std::printf("%5.1f min: finalize %.2f s (cluster %.2f s, tail-transcribe %.2f s, aec-tail %.2f s; tails mic %.1f s, "
                "sys %.1f s after %u/%u chunks); offline finalize %.2f s (cluster %.2f s, tail-transcribe %.2f s), "
                "%.1fx the incremental one; worker %.1f s; check alone %.3f s, reading both files whole %.3f s "
                "(same inputs)\n",
                m, i.total, i.cluster, i.tail, i.aec_tail, f.mic_tail, f.sys_tail, f.mic_chunks, f.sys_chunks, o.total,
                o.cluster, o.tail, o.total / i.total, f.worker, f.check, f.check_whole_read);
    std::fflush(stdout);
    all.push_back(f);
  }
  // The figures of the longest and the shortest meeting.
  const auto [shortest, longest] = std::minmax_element(
      all.begin(), all.end(), [](const Figures& a, const Figures& b) { return a.minutes < b.minutes; });
  double min_gain = 1e300;
  for (const auto& f : all) min_gain = std::min(min_gain, f.offline.total / f.incremental.total);
  const double spread = longest->incremental.total / shortest->incremental.total;
  const double check_spread = longest->check / shortest->check;
  const double whole_spread = longest->check_whole_read / shortest->check_whole_read;
  const auto verdict = [](bool met) { return met ? "MET" : "MISSED"; };
  std::printf("finalize %.0f min / %.0f min: %.2f (target <= 1.50) %s; offline/incremental at least %.1fx (target >= "
              "4.0) %s; the check alone %.0f min / %.0f min: %.2f (target <= 1.50) %s, reading both files whole "
              "%.2f; %d decode threads now\n",
              longest->minutes, shortest->minutes, spread, verdict(spread <= 1.5), min_gain, verdict(min_gain >= 4.0),
              longest->minutes, shortest->minutes, check_spread, verdict(check_spread <= 1.5), whole_spread,
              transcriber::decode_threads());
  stdfs::remove_all(dir);
  return 0;
}
