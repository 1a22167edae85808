// Polling a growing track must cost in proportion to the new audio, not the file size:
// a 100 ms poll of a 60-minute track should take about as long as one of a 1-minute track.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tracks/transcriber_wav.hpp"

namespace {

// Times two reads of synthetic WAV tracks: the last 100 ms through read_live_pcm, and the whole
// file through read_wav_as_f32. Tracks are built before the timed loops and named by process id
// and length, so later runs of a benchmark in this process reuse them until main deletes them.
std::filesystem::path make_track(int minutes) {
  auto p = std::filesystem::temp_directory_path() / ("tq-bench-wav-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(minutes) + ".wav");
  if (std::filesystem::exists(p)) return p;
  std::ofstream o(p, std::ios::binary);
  std::string header(44, '\0');
  // Copies 40 bytes, up to and including the "data" tag; the RIFF and data sizes stay zero.
  std::memcpy(header.data(), "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data", 40);
  o.write(header.data(), 44);
  std::string second(32000, '\x01');
  for (int s = 0; s < minutes * 60; ++s) o.write(second.data(), static_cast<std::streamsize>(second.size()));
  return p;
}

void BM_LivePollTail(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  auto p = make_track(minutes);
  // Counted in samples, not bytes: one minute gives 960000, so the read starts at 958400.
  const uint64_t total = static_cast<uint64_t>(minutes) * 60 * 16000;
  for (auto _ : state) {
    auto r = tq::transcriber::read_live_pcm(p, total - 1600);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LivePollTail)->Arg(1)->Arg(60);

void BM_WholeTrack(benchmark::State& state) {
  auto p = make_track(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = tq::transcriber::read_wav_as_f32(p);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 60 * 32000);
}
BENCHMARK(BM_WholeTrack)->Arg(1)->Arg(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Must cover the lengths passed to Arg above, or a track stays in the temp folder.
  for (int m : {1, 10, 60})
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                            ("tq-bench-wav-" + std::to_string(getpid()) + "-" + std::to_string(m) + ".wav"));
  return 0;
}
