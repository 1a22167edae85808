/*
 * Turns captured audio buffers into one header line followed by mono 32-bit floats on standard
 * output, with diagnostics on standard error. An audio buffer passes a format check, triggers the
 * header if it is the first, is mixed by mix_to_mono, and leaves its end time as the expected
 * start of the next one. After a successful restart the next mixed buffer is compared with that
 * expectation, and the hole is filled with zeros before its samples go out. The lock guards flags
 * and counters, but samples are written outside it, so their order depends on buffer callbacks not
 * overlapping.
 */
#include "audio_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tq::sonvesta {

namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kLatencyWindowNs = 30 * kNsPerSec;

// The index counts floats, not bytes, and the caller keeps it inside the plane. Copying the bytes
// avoids any demand on the alignment of the data.
float sample_at(const AudioPlane& p, std::size_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(p.data) + i * sizeof(float), sizeof v);
  return v;
}

// host_now - pts in nanoseconds, or nullopt when either time is invalid.
std::optional<int64_t> latency_ns(const MediaTime& now, const MediaTime& pts) {
  if (!now.valid() || !pts.valid()) return std::nullopt;
  // Cross-multiplied in 128 bits because a 64-bit value times a 32-bit timescale can exceed 64
  // bits. With now = 3/2 s and pts = 1/1 s, num is 3*1 - 1*2 = 1 and ns is 1e9 / 2 = 500,000,000.
  const __int128 num = static_cast<__int128>(now.value) * pts.timescale -
                       static_cast<__int128>(pts.value) * now.timescale;
  const __int128 ns = num * kNsPerSec / (static_cast<__int128>(now.timescale) * pts.timescale);
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(ns);
}

}  // namespace

MixFailure mix_to_mono(const std::vector<AudioPlane>& planes, bool non_interleaved, uint32_t raw_channels,
                       std::vector<float>& out) {
  out.clear();
  if (planes.empty() || planes[0].data == nullptr) return MixFailure::empty_list;
  const uint32_t channels = std::max<uint32_t>(raw_channels, 1);
  const std::size_t b0 = planes[0].bytes;
  // One plane holding several channels: each frame is averaged and a partial last frame is
  // dropped. With 2 channels and 20 bytes the stride is 8, which gives 2 frames and ignores 4
  // bytes.
  if (!non_interleaved && planes.size() == 1 && raw_channels >= 2) {
    const std::size_t stride = std::size_t{channels} * sizeof(float);
    if (b0 < stride) return MixFailure::interleaved_zero;
    const std::size_t frames = b0 / stride;
    const float scale = 1.0f / static_cast<float>(channels);
    out.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) sum += sample_at(planes[0], f * channels + c);
      out[f] = scale * sum;
    }
    return MixFailure::none;
  }
  if (planes.size() >= 2) {
    if (b0 < sizeof(float)) return MixFailure::non_interleaved_zero;
    const std::size_t frames = b0 / sizeof(float);
    // Planes beyond the declared channel count are ignored. A null plane within it still counts in
    // the divisor, so with one of two planes null the other comes out at half level.
    const std::size_t used = std::min<std::size_t>(planes.size(), channels);
    out.assign(frames, 0.0f);
    for (std::size_t k = 0; k < used; ++k) {
      const AudioPlane& p = planes[k];
      if (p.data == nullptr) continue;
      // A shorter plane adds what it holds and nothing past its end.
      const std::size_t n = std::min(frames, p.bytes / sizeof(float));
      for (std::size_t i = 0; i < n; ++i) out[i] += sample_at(p, i);
    }
    const float scale = 1.0f / static_cast<float>(used);
    for (float& v : out) v *= scale;
    return MixFailure::none;
  }
  // A single plane that is planar or declares at most one channel is copied without scaling.
  if (b0 < sizeof(float)) return MixFailure::mono_zero;
  const std::size_t frames = b0 / sizeof(float);
  out.resize(frames);
  std::memcpy(out.data(), planes[0].data, frames * sizeof(float));
  return MixFailure::none;
}

AudioWriter::AudioWriter(int64_t launch_ns, Output& out, const HostClock& clock, ExitFn exit_process)
    : out_(out), clock_(clock), exit_(std::move(exit_process)), launch_ns_(launch_ns) {}

void AudioWriter::beginRestart() {
  std::lock_guard g(lock_);
  restarting_ = true;
}

// Only success arms the gap check. A failed attempt leaves the expected time alone, so a later
// success still measures the hole from the last mixed buffer.
void AudioWriter::endRestart(bool succeeded) {
  std::lock_guard g(lock_);
  restarting_ = false;
  if (succeeded) awaitingRestartGap_ = true;
}

int64_t AudioWriter::framesEmitted() {
  std::lock_guard g(lock_);
  return totalFramesEmitted_;
}

void AudioWriter::on_sample_buffer(const SampleBuffer& buffer) {
  if (buffer.type != OutputType::audio) return;
  if (!buffer.format) return;
  const AudioFormat& fmt = *buffer.format;
  // The rate is also the timescale of the next expected time: refuse what cannot be one.
  if (!std::isfinite(fmt.sample_rate)) return;
  // The fraction is cut before the range check: 44100.7 becomes 44100, while 0.5 becomes 0 and is
  // refused.
  const double rate_trunc = std::trunc(fmt.sample_rate);
  if (rate_trunc < 1.0 || rate_trunc > static_cast<double>(std::numeric_limits<int32_t>::max())) return;
  const auto rate = static_cast<int32_t>(rate_trunc);
  const bool is_float = (fmt.format_flags & kFormatFlagIsFloat) != 0;
  const bool non_interleaved = (fmt.format_flags & kFormatFlagIsNonInterleaved) != 0;
  const uint32_t raw_channels = fmt.channels_per_frame;
  const uint32_t channels = std::max<uint32_t>(raw_channels, 1);

  {
    // Held across the header so no buffer's samples can precede it.
    std::lock_guard g(lock_);
    if (!loggedFormat_) {
      out_.write_stderr(line::asbd(rate, channels, is_float, non_interleaved, fmt.bits_per_channel,
                                   fmt.bytes_per_frame));
      loggedFormat_ = true;
    }
    if (!headerWritten_) {
      // The buffer's age is taken off the wall clock, so the header carries the time the sound
      // began and not the time of this callback. An age that is unknown, negative or 30 s and more
      // counts as 0.
      int64_t lat = latency_ns(clock_.host_now(), buffer.pts).value_or(0);
      if (lat < 0 || lat >= kLatencyWindowNs) lat = 0;
      const int64_t wall = clock_.wall_now_ns();
      const std::string header = header_line(rate, (wall - lat) / 1000);
      out_.write_stdout(header.data(), header.size());
      headerWritten_ = true;
      out_.write_stderr(line::first_buffer((wall - launch_ns_) / 1'000'000, lat / 1'000'000));
    }
  }

  // Checked after the header, so a first buffer without samples still produces one.
  if (buffer.list_status != 0) {
    out_.write_stderr(line::buffer_list_failed(buffer.list_status));
    return;
  }
  std::vector<float> samples;
  switch (mix_to_mono(buffer.planes, non_interleaved, raw_channels, samples)) {
    case MixFailure::none: break;
    case MixFailure::empty_list: out_.write_stderr(line::empty_buffer_list()); return;
    case MixFailure::interleaved_zero: out_.write_stderr(line::interleaved_zero_frames()); return;
    case MixFailure::non_interleaved_zero: out_.write_stderr(line::non_interleaved_zero_frames()); return;
    case MixFailure::mono_zero: out_.write_stderr(line::mono_zero_frames()); return;
  }
  const auto frames = static_cast<int64_t>(samples.size());

  bool awaiting = false;
  std::optional<Expected> expected;
  {
    std::lock_guard g(lock_);
    awaiting = awaitingRestartGap_;
    // The old expectation is taken and the new one stored under one lock. The gap flag is used up
    // here even if this buffer turns out to have no valid time.
    expected = nextExpectedPTS_;
    awaitingRestartGap_ = false;
    Expected next;
    if (buffer.pts.valid()) {
      next.valid = true;
      // End time as a fraction: value/timescale + frames/rate. A pts of 2/1 with 480 frames at
      // 48000 gives 96480/48000, or 2.01 s.
      next.num = static_cast<__int128>(buffer.pts.value) * rate + static_cast<__int128>(frames) * buffer.pts.timescale;
      next.den = static_cast<__int128>(buffer.pts.timescale) * rate;
    }
    nextExpectedPTS_ = next;
  }

  if (awaiting && expected) {
    int64_t padding = 0;
    int64_t gap_ms = 0;
    if (expected->valid && buffer.pts.valid()) {
      const __int128 ts = buffer.pts.timescale;
      const __int128 gnum = static_cast<__int128>(buffer.pts.value) * expected->den - expected->num * ts;
      const __int128 gden = ts * expected->den;
      // An overlap, or a hole of 30 s or more, gets no padding. If 2.01 s was expected and the
      // buffer starts at 2.51 s, the gap is 0.5 s: 24000 zero frames at 48000 and 500 ms in the
      // log.
      if (gnum > 0 && gnum < 30 * gden) {
        padding = static_cast<int64_t>(gnum * rate / gden);
        gap_ms = static_cast<int64_t>(gnum * 1000 / gden);
      }
    }
    if (padding >= 1) {
      const std::vector<float> zeros(static_cast<std::size_t>(padding), 0.0f);
      out_.write_stdout(zeros.data(), zeros.size() * sizeof(float));
      {
        std::lock_guard g(lock_);
        // Padding counts as emitted, so the total matches the frames on standard output.
        totalFramesEmitted_ += padding;
      }
      out_.write_stderr(line::gap_pad(gap_ms, padding));
    } else {
      out_.write_stderr(line::gap_pad_contiguous());
    }
  }

  // x86-64 and arm64 are little-endian, so native floats are already the wire format.
  static_assert(std::endian::native == std::endian::little);
  out_.write_stdout(samples.data(), samples.size() * sizeof(float));

  int64_t count = 0;
  int64_t total = 0;
  {
    std::lock_guard g(lock_);
    audioBufferCount_ += 1;
    totalFramesEmitted_ += frames;
    count = audioBufferCount_;
    total = totalFramesEmitted_;
  }
  if (count == 1 || count % 50 == 0) out_.write_stderr(line::audio_buffers(count, frames, total));
}

void AudioWriter::on_stream_stopped(const CaptureError& error) {
  bool restarting = false;
  {
    std::lock_guard g(lock_);
    restarting = restarting_;
  }
  // framesEmitted takes the lock itself and the mutex is not recursive, so the flag was read in a
  // scope that has already closed.
  out_.write_stderr(line::stream_stopped(error.description, framesEmitted()));
  if (!restarting) exit_(2);
}

}  // namespace tq::sonvesta
