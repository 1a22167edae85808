#pragma once
// Reading recorded tracks back. Tracks are RIFF WAV, 16 kHz mono 16-bit, written with the
// canonical 44-byte header; a track that is still being written (or whose writer died) has
// a header whose data length is zero or stale, so every reader here copes with that.
// Part of the transcriber module (its track-reading topic); all functions are stateless and
// safe to call while a writer appends to the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tq::transcriber {

enum class SampleFormat { Int, Float };
const char* sample_format_name(SampleFormat f);  // "Int" / "Float"

struct WavSpec {
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
  uint16_t bits_per_sample = 16;
  SampleFormat sample_format = SampleFormat::Int;
  bool operator==(const WavSpec&) const = default;
};

// What the header says: the format, where the data chunk starts and how many samples
// (all channels counted) its declared length holds.
struct WavHeader {
  WavSpec spec;
  uint64_t data_offset = 0;
  uint64_t declared_samples = 0;
};
// Parses the RIFF header, the "fmt " chunk and the "data" chunk header.
Result<WavHeader> read_wav_header(const std::filesystem::path& path);

// The whole track as mono floats (16-bit samples / 32768, 32-bit floats unchanged; several
// channels averaged per frame). Fails on a missing or unreadable file, a rate other than
// 16000 or a layout other than Int/16 and Float/32. A finished file cut short reads as the
// samples it holds: its declared length never decides what is allocated (pad_cut_tracks
// restores the silence where the meeting's other track shows how long it was).
Result<std::vector<float>> read_wav_as_f32(const std::filesystem::path& path);
// The same read limited to at most max_frames frames from first_frame: exactly that stretch
// of what read_wav_as_f32 returns (shorter, or empty, where the track ends), without holding
// the rest of the track in memory. Same checks and errors.
Result<std::vector<float>> read_wav_span_as_f32(const std::filesystem::path& path, uint64_t first_frame,
                                                uint64_t max_frames);

struct LivePcm {
  std::vector<float> samples;
  uint64_t next_sample = 0;
};
// The 16-bit samples after the cursor (counted from byte 44) up to the current end of the
// file. A missing file, or nothing new, is an empty read with the cursor unchanged; a
// half-written last sample waits for the next call.
Result<LivePcm> read_live_pcm(const std::filesystem::path& path, uint64_t from_sample);

// (data offset, bytes from it to the current end of the file), ignoring the declared size.
std::optional<std::pair<uint64_t, uint64_t>> find_data_chunk(const std::filesystem::path& path);

// The data chunk read to the end of the file, for headers that were never finalised.
std::optional<std::vector<float>> read_raw_wav_samples(const std::filesystem::path& path,
                                                       const WavSpec& spec);

// Length in milliseconds of the samples present (a header declaring more, or nothing,
// does not lengthen it).
std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path);

// The mono frames the header declares; absent for an unset length.
std::optional<uint64_t> wav_declared_frames(const std::filesystem::path& path);

// The two tracks of one meeting, read whole: a track cut short of its declared length is
// padded with silence towards it, but never beyond the other track's length, so the two
// stay aligned without a header alone deciding how long a track is.
void pad_cut_tracks(const std::optional<std::filesystem::path>& mic_path, std::optional<std::vector<float>>& mic,
                    const std::optional<std::filesystem::path>& sys_path, std::optional<std::vector<float>>& sys);

}  // namespace tq::transcriber
