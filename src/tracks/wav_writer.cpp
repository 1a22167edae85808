/*
 * Builds 16-bit WAV data, either whole in memory or as a file that grows. In WavWriter, samples
 * pass from write_samples into a buffer and from there through flush and write_all to a position
 * worked out from the count already on disk. Finalizing then overwrites the two size fields in the
 * header and closes the file. A closed or moved-from writer has a descriptor of -1 and refuses
 * further samples.
 */
#include "tracks/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tq::wav_writer {

namespace {

constexpr uint64_t kHeaderBytes = 44;
// The RIFF size covers the data plus 36 header bytes and must itself fit in 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string header(WavSpec16 spec, uint32_t riff_size, uint32_t data_size) {
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  put32(h, riff_size);
  h += "WAVE";
  h += "fmt ";
  put32(h, 16);
  put16(h, 1);  // integer PCM
  put16(h, spec.channels);
  put32(h, spec.sample_rate);
  // Bytes per frame, 2 for mono and 4 for stereo; times the sample rate it gives the byte rate,
  // 32000 for 16 kHz mono.
  const uint16_t align = static_cast<uint16_t>(spec.channels * 2);
  put32(h, spec.sample_rate * align);
  put16(h, align);
  put16(h, 16);
  h += "data";
  put32(h, data_size);
  return h;
}

}  // namespace

// Three samples give a data size of 6, a RIFF size of 42 and 50 bytes in all. Input beyond the
// size limit is cut off here, whereas WavWriter returns an error.
std::string encode_wav(WavSpec16 spec, std::span<const int16_t> samples) {
  static_assert(std::endian::native == std::endian::little);
  const uint64_t bytes = std::min<uint64_t>(samples.size() * 2, kMaxDataBytes) & ~uint64_t{1};
  std::string out = header(spec, static_cast<uint32_t>(bytes + kHeaderBytes - 8), static_cast<uint32_t>(bytes));
  out.append(reinterpret_cast<const char*>(samples.data()), static_cast<size_t>(bytes));
  return out;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, WavSpec16 spec) {
  if (spec.channels == 0 || spec.sample_rate == 0)
    return make_error("invalid wav spec ({} Hz, {} channels)", spec.sample_rate, spec.channels);
  WavWriter w;
  w.path_ = path;
  w.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd_ < 0) return Error(std::strerror(errno));
  const std::string h = header(spec, 0, 0);
  TQ_TRY(w.write_all(h.data(), h.size(), 0));
  w.buf_.reserve(kBufSamples);
  return w;
}

// The member defaults leave fd_ at -1, so the assignment finds no open file to flush.
WavWriter::WavWriter(WavWriter&& o) noexcept { *this = std::move(o); }

// A file already open here is flushed and closed first, and a flush error is dropped. The source
// is left with -1, so its destructor does not close the descriptor taken over.
WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)flush();
      close_fd();
    }
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    samples_ = std::exchange(o.samples_, 0);
    file_samples_ = std::exchange(o.file_samples_, 0);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) {
    (void)flush();
    close_fd();
  }
}

void WavWriter::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Repeats short writes until all bytes are out. The explicit offset lets finalize() patch the
// header without moving any file position.
Status WavWriter::write_all(const void* data, size_t len, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd_, p, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return ok();
}

Status WavWriter::flush() {
  if (fd_ < 0) return Error("wav writer is closed");
  if (buf_.empty()) return ok();
  // Samples are little-endian on disk; so is every machine we build for.
  static_assert(std::endian::native == std::endian::little);
  // After one full block of 4096 samples the next starts at byte 44 + 8192 = 8236.
  const int64_t off = static_cast<int64_t>(kHeaderBytes + file_samples_ * 2);
  auto st = write_all(buf_.data(), buf_.size() * 2, off);
  if (!st) {
    // The block is lost; later samples still land after what is on disk.
    samples_ = file_samples_;
    buf_.clear();
    return st;
  }
  file_samples_ += buf_.size();
  buf_.clear();
  return ok();
}

Status WavWriter::write_sample(int16_t s) { return write_samples(std::span<const int16_t>(&s, 1)); }

Status WavWriter::write_samples(std::span<const int16_t> s) {
  if (fd_ < 0) return Error("wav writer is closed");
  // Checked before anything is buffered, so a call that would pass the limit adds none of its
  // samples.
  if ((samples_ + s.size()) * 2 > kMaxDataBytes) return Error("wav data would exceed 4 GiB");
  size_t i = 0;
  while (i < s.size()) {
    // A full buffer is flushed at once, so there is room on each pass and take is at least 1.
    const size_t take = std::min(s.size() - i, kBufSamples - buf_.size());
    buf_.insert(buf_.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                s.begin() + static_cast<std::ptrdiff_t>(i + take));
    // Counted before the flush, because a failed flush sets samples_ back to what is on disk.
    samples_ += take;
    i += take;
    if (buf_.size() == kBufSamples) TQ_TRY(flush());
  }
  return ok();
}

// Goes out in blocks that are checked one by one, so earlier blocks stay accepted if a later one
// fails.
Status WavWriter::write_zeros(uint64_t count) {
  static const int16_t zeros[kBufSamples] = {};
  while (count > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, kBufSamples));
    TQ_TRY(write_samples(std::span<const int16_t>(zeros, take)));
    count -= take;
  }
  return ok();
}

// Samples go out before the sizes that describe them. If the flush fails, the sizes stay
// placeholders and the file stays open; after that point the descriptor is closed even on an
// error, and the first error is the one returned.
Status WavWriter::finalize() {
  TQ_TRY(flush());
  const uint64_t data = file_samples_ * 2;
  std::string riff, dsz;
  put32(riff, static_cast<uint32_t>(data + kHeaderBytes - 8));
  put32(dsz, static_cast<uint32_t>(data));
  auto st = write_all(riff.data(), 4, 4);
  if (st) st = write_all(dsz.data(), 4, 40);
  if (st && ::fsync(fd_) != 0) st = Error(std::strerror(errno));
  // Cleared before closing, so the destructor cannot close the same number again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && st) st = Error(std::strerror(errno));
  return st;
}

}  // namespace tq::wav_writer
