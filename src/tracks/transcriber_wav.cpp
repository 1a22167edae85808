/*
 * Turns WAV files into float samples, and answers how long a track is, without relying on the
 * declared length. parse_header walks the chunks for the format and the declared size, while
 * find_data_chunk walks them again only to locate the data and measures it against the file's
 * current size. The whole-track read is the span read without a limit; the live read skips the
 * header and works from byte 44 with a cursor the caller keeps. The reading functions open the
 * path themselves and hold no state between calls, so a size is only a snapshot of a file that may
 * still grow or shrink.
 */
#include "tracks/transcriber_wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace tq::transcriber {

namespace {

// Only the live read relies on this fixed offset; the other readers find the data chunk by
// walking.
constexpr uint64_t kCanonicalHeader = 44;
// Streaming writers that cannot seek back put the largest size in the header to mean
// "unknown"; treating it as a real length would pad gigabytes of zeros.
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

// An open file descriptor closed on every path out.
class Fd {
 public:
  // A failed open leaves fd_ at -1 and the reason in errno, which callers must read before another
  // call changes it.
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  std::optional<uint64_t> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  // Reads up to n bytes at offset; fewer only at the end of the file. Nothing on an error.
  std::optional<size_t> pread_full(void* buf, size_t n, uint64_t off) const {
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    // pread may return less than asked, so the loop goes on until n bytes or the end of the file.
    // It takes an explicit offset and leaves the descriptor's own position alone.
    while (got < n) {
      ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before shifting, so a top byte of 0x80 or more does not shift into a sign
// bit.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// -32768 maps to -1.0 and 32767 to just under 1.0.
float int16_to_f32(const unsigned char* p) {
  return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
}
float le_f32(const unsigned char* p) {
  uint32_t bits = le32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Rounds up to whole bytes: 12 bits take 2, 24 bits take 3. parse_header refuses 0 bits, so the
// result can be used as a divisor for any spec it returns.
uint32_t bytes_per_sample(const WavSpec& s) { return (s.bits_per_sample + 7u) / 8u; }

// Walks the chunks from byte 12 and returns at the first "data" chunk, which must come after a
// "fmt " chunk. Each pass moves at least 8 bytes forward, so a file without a data chunk ends in a
// short read and an error, not an endless loop.
Result<WavHeader> parse_header(const Fd& fd) {
  unsigned char riff[12];
  auto n = fd.pread_full(riff, sizeof riff, 0);
  if (!n) return make_error("read header: {}", std::strerror(errno));
  if (*n < 12 || std::memcmp(riff, "RIFF", 4) != 0) return Error("no RIFF tag found");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return Error("no WAVE tag found");

  std::optional<WavSpec> spec;
  uint64_t pos = 12;
  for (;;) {
    unsigned char ch[8];
    auto got = fd.pread_full(ch, sizeof ch, pos);
    if (!got) return make_error("read chunk header: {}", std::strerror(errno));
    // The file has ended; whether a format was seen decides which chunk is reported as absent.
    if (*got < 8) return Error(spec ? "no data chunk found" : "no fmt chunk found");
    uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return make_error("fmt chunk too short ({} bytes)", size);
      unsigned char f[40] = {};
      // Only the first 40 bytes matter; a longer chunk is still skipped by its full size below.
      size_t want = size < sizeof f ? size : sizeof f;
      auto fg = fd.pread_full(f, want, pos + 8);
      if (!fg || *fg < 16) return Error("truncated fmt chunk");
      uint16_t tag = le16(f);
      if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID
        // The tag occupies bytes 24 and 25, so at least 26 bytes must have been read.
        if (*fg < 26) return Error("truncated extensible fmt chunk");
        tag = le16(f + 24);
      }
      WavSpec s;
      s.channels = le16(f + 2);
      s.sample_rate = le32(f + 4);
      s.bits_per_sample = le16(f + 14);
      if (tag == 1) s.sample_format = SampleFormat::Int;
      else if (tag == 3) s.sample_format = SampleFormat::Float;
      else return make_error("unsupported format tag {}", tag);
      if (s.channels == 0) return Error("invalid channel count 0");
      if (s.bits_per_sample == 0) return Error("invalid bits per sample 0");
      spec = s;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!spec) return Error("data chunk before fmt chunk");
      WavHeader h;
      h.spec = *spec;
      h.data_offset = pos + 8;
      // An unknown size becomes 0, the same value an unfinished header carries, so callers need
      // just one fallback.
      uint64_t declared = size == kUnknownSize ? 0 : size;
      // Counts samples over all channels; a leftover partial sample is dropped, so 5 bytes of
      // 16-bit data count as 2.
      h.declared_samples = declared / bytes_per_sample(h.spec);
      return h;
    }
    // Chunks are padded to an even length that the size field leaves out: a 5-byte chunk at 36
    // puts the next one at 36 + 8 + 5 + 1 = 50. The sum is 64-bit, so a huge size cannot wrap.
    pos += 8 + static_cast<uint64_t>(size) + (size & 1u);
  }
}

// n samples of raw little-endian bytes as floats, into out.
void decode_into(const unsigned char* p, size_t n, const WavSpec& spec, float* out) {
  // The strides of 2 and 4 bytes hold only for layouts that supported_layout accepts; callers must
  // check that first.
  if (spec.sample_format == SampleFormat::Int) {
    for (size_t i = 0; i < n; ++i) out[i] = int16_to_f32(p + 2 * i);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = le_f32(p + 4 * i);
  }
}

// The data chunk's samples as floats, from raw little-endian bytes.
std::vector<float> decode(const unsigned char* p, size_t n_bytes, const WavSpec& spec) {
  std::vector<float> out(n_bytes / bytes_per_sample(spec));
  decode_into(p, out.size(), spec, out.data());
  return out;
}

bool supported_layout(const WavSpec& s) {
  return (s.sample_format == SampleFormat::Int && s.bits_per_sample == 16) ||
         (s.sample_format == SampleFormat::Float && s.bits_per_sample == 32);
}

}  // namespace

const char* sample_format_name(SampleFormat f) { return f == SampleFormat::Int ? "Int" : "Float"; }

Result<WavHeader> read_wav_header(const std::filesystem::path& path) {
  Fd fd(path);
  if (!fd.ok()) return Error(std::strerror(errno));
  return parse_header(fd);
}

Result<std::vector<float>> read_wav_as_f32(const std::filesystem::path& path) {
  // The huge limit is cut to the track's frames before it is multiplied by the channel count, so
  // it cannot overflow.
  return read_wav_span_as_f32(path, 0, std::numeric_limits<uint64_t>::max());
}

// Checks the format, works out how many samples the file holds, cuts the requested frames out of
// that, reads them in blocks and averages the channels. Nothing is allocated for samples until the
// range has been cut to the bytes present.
Result<std::vector<float>> read_wav_span_as_f32(const std::filesystem::path& path, uint64_t first_frame,
                                                uint64_t max_frames) {
  auto header = read_wav_header(path);
  if (!header.ok())
    return std::move(header).error().context("open wav {}", text::debug_quote(path.string()));
  const WavSpec spec = header->spec;
  if (spec.sample_rate != 16000)
    return make_error("wav sample rate is {} Hz, expected 16000", spec.sample_rate);
  if (!supported_layout(spec))
    return make_error("unsupported wav fmt {} bits {}", sample_format_name(spec.sample_format),
                      spec.bits_per_sample);

  const uint64_t bps = bytes_per_sample(spec);
  const uint64_t ch = spec.channels;
  // Reads errno when called, so it must directly follow the call that failed.
  const auto open_error = [&] {
    return Error(std::strerror(errno)).context("open wav {}", text::debug_quote(path.string()));
  };
  Fd fd(path);
  if (!fd.ok()) return open_error();
  auto len = fd.size();
  if (!len) return open_error();
  // Interleaved samples the track holds. A declared length is only a claim: what is read,
  // and allocated, is what the file holds (a cut track is padded by its meeting's reader,
  // which knows the other track's length). An unfinished header gives way to the bytes present.
  uint64_t data_offset = header->data_offset;
  uint64_t total = 0;
  if (header->declared_samples > 0) {
    // The subtraction is guarded because a file may have shrunk below the offset since its header
    // was read.
    const uint64_t present = *len > data_offset ? (*len - data_offset) / bps : 0;
    total = std::min(header->declared_samples, present);
  } else {
    auto chunk = find_data_chunk(path);
    if (!chunk) return std::vector<float>{};
    // The file may have grown since the chunk was located: read to its current end.
    data_offset = chunk->first;
    total = (*len > data_offset ? *len - data_offset : 0) / bps;
  }

  // A last frame lacking some channels still counts: 5 stereo samples make 3 frames.
  const uint64_t frames = total / ch + (total % ch ? 1 : 0);
  if (first_frame >= frames) return std::vector<float>{};
  const uint64_t n_frames = std::min(max_frames, frames - first_frame);
  const uint64_t first = first_frame * ch;
  // The second bound stops at that partial frame: with 5 stereo samples and first_frame 2, first
  // is 4 and n is min(2, 1) = 1.
  const uint64_t n = std::min(n_frames * ch, total - first);

  std::vector<float> samples(static_cast<size_t>(n), 0.0f);
  {
    // In blocks, so a read never holds more than one block of raw bytes beside the floats.
    constexpr uint64_t kBlockSamples = 1 << 15;
    // At most 32768 samples at a time, which is 64 KiB of 16-bit data.
    std::vector<unsigned char> bytes(static_cast<size_t>(std::min(n, kBlockSamples) * bps));
    for (uint64_t done = 0; done < n;) {
      const uint64_t want = std::min(n - done, kBlockSamples);
      auto got = fd.pread_full(bytes.data(), static_cast<size_t>(want * bps), data_offset + (first + done) * bps);
      if (!got) return open_error();
      // Bytes of a sample cut off by the end of the file are left out.
      const uint64_t whole = *got / bps;
      decode_into(bytes.data(), static_cast<size_t>(whole), spec, samples.data() + done);
      if (whole < want) {
        // The file shrank since it was measured: the track ends here.
        samples.resize(static_cast<size_t>(done + whole));
        break;
      }
      done += want;
    }
  }

  if (ch >= 2) {
    std::vector<float> mono;
    mono.reserve(static_cast<size_t>((samples.size() + ch - 1) / ch));
    // The span starts on a frame boundary, so the groups match those of a whole-track read. A
    // partial last frame is still divided by the full channel count, as if its absent channels
    // were silent.
    for (size_t i = 0; i < samples.size(); i += ch) {
      float sum = 0.0f;
      for (size_t j = i; j < i + ch && j < samples.size(); ++j) sum += samples[j];
      mono.push_back(sum / static_cast<float>(ch));
    }
    samples = std::move(mono);
  }
  return samples;
}

// Walks the chunks like parse_header but needs no "fmt " chunk and reports the length up to the
// end of the file as measured here. Any failure, from opening to a chunk header that does not fit,
// gives nothing.
std::optional<std::pair<uint64_t, uint64_t>> find_data_chunk(const std::filesystem::path& path) {
  Fd fd(path);
  if (!fd.ok()) return std::nullopt;
  auto len = fd.size();
  if (!len) return std::nullopt;
  const uint64_t L = *len;
  unsigned char riff[12];
  auto n = fd.pread_full(riff, sizeof riff, 0);
  if (!n || *n < 12 || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  // The smallest walkable file has the 12-byte RIFF header and one 8-byte chunk header.
  if (L < 20) return std::nullopt;
  uint64_t p = 12;
  for (;;) {
    unsigned char ch[8];
    auto got = fd.pread_full(ch, sizeof ch, p);
    if (!got || *got < 8) return std::nullopt;
    if (std::memcmp(ch, "data", 4) == 0) {
      uint64_t off = p + 8;
      // A file ending right after the chunk header gives a length of 0, which is a found but empty
      // chunk.
      return std::make_pair(off, L > off ? L - off : 0);
    }
    uint32_t size = le32(ch + 4);
    p += 8 + static_cast<uint64_t>(size) + (size & 1u);
    if (p + 8 > L) return std::nullopt;
  }
}

// Uses the caller's spec only to decode: the sample rate is not checked and several channels stay
// interleaved, unlike read_wav_as_f32. All raw bytes are held in memory at once.
std::optional<std::vector<float>> read_raw_wav_samples(const std::filesystem::path& path,
                                                       const WavSpec& spec) {
  if (!supported_layout(spec)) return std::nullopt;
  auto chunk = find_data_chunk(path);
  if (!chunk) return std::nullopt;
  Fd fd(path);
  if (!fd.ok()) return std::nullopt;
  // Read to the current end of the file, which may have grown since the chunk was located.
  auto len = fd.size();
  if (!len) return std::nullopt;
  const uint64_t start = chunk->first;
  const uint64_t avail = *len > start ? *len - start : 0;
  std::vector<unsigned char> bytes(static_cast<size_t>(avail));
  auto got = fd.pread_full(bytes.data(), bytes.size(), start);
  if (!got) return std::nullopt;
  // Decodes what was really read, which is less than avail if the file shrank meanwhile.
  return decode(bytes.data(), *got, spec);
}

// Reads from byte 44 + 2 * from_sample without parsing the header, so the file must be 16-bit with
// the canonical layout. With a cursor of 100 and a 247-byte file, reading starts at byte 244, 3
// bytes remain, one sample is returned and the cursor becomes 101.
Result<LivePcm> read_live_pcm(const std::filesystem::path& path, uint64_t from_sample) {
  LivePcm out;
  out.next_sample = from_sample;
  Fd fd(path);
  if (!fd.ok()) return out;
  auto len = fd.size();
  if (!len) return out;
  const uint64_t L = *len;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Keeps the offset computed below from wrapping around.
  if (from_sample > (kMax - kCanonicalHeader) / 2) return out;
  const uint64_t b = kCanonicalHeader + 2 * from_sample;
  if (b >= L) return out;
  // Clearing the lowest bit leaves out an odd last byte, so the cursor stays on whole samples.
  const uint64_t n = (L - b) & ~uint64_t{1};
  if (n == 0) return out;
  if (::lseek(fd.get(), static_cast<off_t>(b), SEEK_SET) < 0)
    return Error(std::strerror(errno)).context("seek wav data");
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), bytes.data() + got, static_cast<size_t>(n) - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno)).context("read wav data");
    }
    // The file became shorter than when it was measured. This is an error and not a short read, so
    // no advanced cursor is handed out.
    if (r == 0) return Error("failed to fill whole buffer").context("read wav data");
    got += static_cast<size_t>(r);
  }
  out.samples.resize(static_cast<size_t>(n / 2));
  for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = int16_to_f32(bytes.data() + 2 * i);
  out.next_sample = from_sample + n / 2;
  return out;
}

// Divides the smaller of the declared and present frames by the rate. A mono 16 kHz track
// declaring 32000 samples but holding 16000 lasts 1000 ms; with no declared length, the present
// frames alone decide.
std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path) {
  auto header = read_wav_header(path);
  if (!header.ok()) return std::nullopt;
  const WavSpec& spec = header->spec;
  if (spec.sample_rate == 0) return std::nullopt;
  const uint64_t bps = spec.bits_per_sample / 8u;
  auto chunk = find_data_chunk(path);
  // Frames the file holds: a header declaring more does not make the track longer.
  const uint64_t present = chunk && bps != 0 ? chunk->second / (bps * spec.channels) : 0;
  uint64_t frames = 0;
  if (header->declared_samples >= spec.channels) {
    frames = std::min<uint64_t>(header->declared_samples / spec.channels, present);
  } else {
    frames = present;
  }
  // Multiplying first keeps the fraction of a second: 24000 frames at 16 kHz give 1500 ms. The
  // remainder is dropped, so 100 frames give 6 ms.
  return static_cast<int64_t>(frames * 1000 / spec.sample_rate);
}

std::optional<uint64_t> wav_declared_frames(const std::filesystem::path& path) {
  auto header = read_wav_header(path);
  // Less than one full frame counts as no declared length, which covers the zero of an unfinished
  // header.
  if (!header.ok() || header->declared_samples < header->spec.channels) return std::nullopt;
  return header->declared_samples / header->spec.channels;
}

// Needs both tracks and both paths, otherwise nothing changes. Only the shorter track can grow:
// one holding 100 samples and declaring 160 beside a track of 150 is padded to 150. The vectors
// must be whole mono reads, since their sizes are compared with frame counts.
void pad_cut_tracks(const std::optional<std::filesystem::path>& mic_path, std::optional<std::vector<float>>& mic,
                    const std::optional<std::filesystem::path>& sys_path, std::optional<std::vector<float>>& sys) {
  if (!mic || !sys || !mic_path || !sys_path) return;
  const size_t mic_len = mic->size(), sys_len = sys->size();
  auto pad = [](const std::filesystem::path& p, std::vector<float>& t, size_t other_len) {
    auto declared = wav_declared_frames(p);
    if (!declared) return;
    const uint64_t to = std::min<uint64_t>(*declared, other_len);
    // Grows only; a track longer than its declared length is never cut.
    if (to > t.size()) t.resize(static_cast<size_t>(to), 0.0f);
  };
  pad(*mic_path, *mic, sys_len);
  pad(*sys_path, *sys, mic_len);
}

}  // namespace tq::transcriber
