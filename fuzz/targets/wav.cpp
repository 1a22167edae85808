// Tracks as found on disk: any bytes where a WAV file should be (a crash can leave a header
// that is stale, truncated or plain wrong).
#include <fuzzer/FuzzedDataProvider.h>

#include "common.hpp"
#include "tracks/transcriber_wav.hpp"

using namespace tq::transcriber;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last 16 bytes pick the span and live-read cursors; the rest is the file.
  FuzzedDataProvider fdp(data, size);
  uint64_t first = fdp.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
  uint64_t frames = fdp.ConsumeIntegral<uint64_t>();
  uint64_t cursor = fdp.ConsumeIntegral<uint64_t>();
  std::string file = fdp.ConsumeRemainingBytesAsString();
  auto path = tq::fuzz::write_input(tq::fuzz::scratch() / "track.wav",
                                    reinterpret_cast<const uint8_t*>(file.data()), file.size());

  auto header = read_wav_header(path);
  (void)read_wav_as_f32(path);
  (void)read_wav_span_as_f32(path, first, frames);
  (void)read_live_pcm(path, cursor);
  (void)read_live_pcm(path, 0);
  (void)find_data_chunk(path);
  (void)wav_duration_ms(path);
  (void)read_raw_wav_samples(path, WavSpec{});
  if (header) (void)read_raw_wav_samples(path, header->spec);
  return 0;
}
