#pragma once
// Writing 16-bit PCM WAV files with the canonical 44-byte header (RIFF, WAVE, a 16-byte
// "fmt " chunk, the "data" chunk header, nothing else), so the first sample lies at byte 44.
//
// The header carries placeholder sizes (zero) until finalize() writes the real RIFF and data
// sizes. Samples are buffered and reach the file in blocks; readers of a growing track take
// the bytes present after byte 44 and ignore the placeholder sizes. A writer destroyed
// without finalize() still flushes what it buffered but leaves the placeholders, like a
// recording cut short by a crash.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tq::wav_writer {

struct WavSpec16 {
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
};

// A whole WAV file in memory (canonical header with final sizes, then the samples of all
// channels interleaved).
std::string encode_wav(WavSpec16 spec, std::span<const int16_t> samples);

class WavWriter {
 public:
  // Creates (or truncates) the file and writes the header with placeholder sizes.
  static Result<WavWriter> create(const std::filesystem::path& path, WavSpec16 spec = {});

  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&& o) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Samples of all channels interleaved. Fails once the data chunk would pass 4 GiB (the
  // format cannot say more) or when a block cannot be written.
  Status write_sample(int16_t s);
  Status write_samples(std::span<const int16_t> s);
  Status write_zeros(uint64_t count);
  // Pushes buffered samples to the file (sizes stay placeholders).
  Status flush();
  // Flushes, writes the final sizes, syncs and closes. The writer is spent afterwards.
  Status finalize();

  uint64_t samples_written() const { return samples_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavWriter() = default;
  Status write_all(const void* data, size_t len, int64_t offset);
  void close_fd();

  static constexpr size_t kBufSamples = 4096;  // 8 KiB blocks
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t samples_ = 0;       // accepted samples (buffered included)
  uint64_t file_samples_ = 0;  // samples on disk
  std::vector<int16_t> buf_;
};

}  // namespace tq::wav_writer
