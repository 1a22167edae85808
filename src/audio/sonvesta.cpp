/*
 * Records system audio by running a helper process and turning its stdout into a WAV track.
 * start() spawns the helper and two threads: one forwards its stderr to the log, the other reads a
 * text header and then raw floats, which it resamples and writes after silence that lines the
 * track up with the session. stop() closes the helper's stdin, waits for it, joins the reader and
 * returns the path. The stopping flag tells the reader whether an end of stream is expected, and
 * failures outside a stop land in the shared error slot.
 */
#include "audio/sonvesta.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/netmeter.hpp"
#include "core/sidecar.hpp"
#include "tracks/resample.hpp"
#include "tracks/wav_writer.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::sonvesta {

namespace {

constexpr const char* kTag = "[sonvesta] ";
constexpr size_t kMaxHeader = 256;
constexpr size_t kReadBytes = 16384;
constexpr int64_t kMaxHeadPadMs = 30'000;

// Reads up to n bytes, blocking; 0 at end of stream. Gives up (as at end of stream) once
// `abandon` is set.
Result<size_t> read_some(int fd, void* buf, size_t n, const std::atomic<bool>* abandon) {
  // The 250 ms poll timeout lets the loop look at the abandon flag, since a blocking read could
  // wait forever if another process still held the pipe's write end. The flag is checked only when
  // no data is waiting, so bytes already in the pipe are read first.
  for (;;) {
    struct pollfd pfd {fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 250);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    if (r == 0) {
      if (abandon && abandon->load()) return size_t{0};
      continue;
    }
    ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::strerror(errno));
    }
    return static_cast<size_t>(got);
  }
}

// Decimal integers as the header writes them; the messages name what went wrong.
template <typename T>
Result<T> parse_int(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return Error("cannot parse integer from empty string");
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Error("number too large to fit in target type");
  // Checking the end pointer rejects trailing text, so "48000x" fails instead of giving 48000.
  if (ec != std::errc() || p != s.data() + s.size()) return Error("invalid digit found in string");
  return v;
}

struct Header {
  uint32_t sr = 0;
  uint32_t ch = 0;
  std::optional<int64_t> t0us;
};

// Reads one byte at a time because the audio follows the newline directly: a larger read would
// swallow the first samples, which read_stream() expects to find still in the pipe.
Result<std::string> read_header_line(int fd, const std::atomic<bool>* abandon) {
  std::string line;
  for (;;) {
    char c = 0;
    auto n = read_some(fd, &c, 1, abandon);
    if (!n) return std::move(n).error().context("read header byte");
    if (*n == 0) return Error("sidecar closed before sending header");
    if (c == '\n') break;
    if (line.size() == kMaxHeader) return Error("sidecar header too long");
    line.push_back(c);
  }
  if (!text::is_valid_utf8(line)) return Error("invalid utf-8 sequence").context("header utf8");
  return line;
}

// Accepts lines such as "AUDIO sr=48000 ch=1 t0us=1250000". The fields may come in any order and
// unknown words are skipped, but a nonzero sr and ch=1 are required.
Result<Header> parse_header(const std::string& line) {
  if (line.rfind("AUDIO ", 0) != 0) return make_error("unexpected header: {}", text::debug_quote(line));
  Header h;
  std::optional<uint32_t> sr, ch;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    std::string_view tok(line.data() + i, j - i);
    i = j;
    if (tok.rfind("sr=", 0) == 0) {
      TQ_TRY_ASSIGN(auto v, parse_int<uint32_t>(tok.substr(3)).context("parse sr"));
      sr = v;
    } else if (tok.rfind("ch=", 0) == 0) {
      TQ_TRY_ASSIGN(auto v, parse_int<uint32_t>(tok.substr(3)).context("parse ch"));
      ch = v;
    } else if (tok.rfind("t0us=", 0) == 0) {
      auto v = parse_int<int64_t>(tok.substr(5));
      // An unreadable t0us is no error; read_stream() then falls back to the time the header
      // arrived.
      h.t0us = v ? std::optional<int64_t>(*v) : std::nullopt;
    }
  }
  if (!sr || !ch || *sr == 0 || *ch == 0) return make_error("incomplete header: {}", text::debug_quote(line));
  if (*ch != 1) return make_error("expected mono from sidecar, got ch={}", *ch);
  h.sr = *sr;
  h.ch = *ch;
  return h;
}

}  // namespace

// Writes the track in a fixed order: lead silence for the pre-roll, head padding, then the audio.
// Errors up to the first audio read are returned to reader_loop(), while a later read error is
// reported here and the file is still finalized.
Status read_stream(int fd, const ReaderArgs& a) {
  const std::atomic<bool>* abandon = a.abandon.get();
  TQ_TRY_ASSIGN(auto line, read_header_line(fd, abandon));
  TQ_TRY_ASSIGN(auto hdr, parse_header(line));

  auto wr = wav_writer::WavWriter::create(a.path);
  if (!wr) return std::move(wr).error().context("create wav at {}", text::debug_quote(a.path.string()));
  auto writer = std::move(*wr);

  if (a.pre_roll_len > 0) {
    // pre_roll_len counts 16 kHz samples, hence 16 per millisecond in the log line.
    TQ_TRY(writer.write_zeros(a.pre_roll_len).context("write lead silence"));
    log(kTag, "retro lead silence {}ms ({} samples)", a.pre_roll_len / 16, a.pre_roll_len);
  }

  int64_t elapsed_ms = 0;
  const char* label;
  if (hdr.t0us && *hdr.t0us >= 0) {
    label = "sidecar pts";
    const int64_t epoch_us = a.epoch_ms * 1000;
    // With epoch_ms 1000 and t0us 1250000 the audio began 250 ms into the session, giving 4000
    // samples of silence. A start at or before the epoch gets no padding, and the comparison keeps
    // the difference from going negative.
    elapsed_ms = *hdr.t0us > epoch_us ? (*hdr.t0us - epoch_us) / 1000 : 0;
  } else {
    label = "header arrival — no t0us from sidecar";
    const int64_t now = a.clock->wall_ms();
    elapsed_ms = now > a.epoch_ms ? now - a.epoch_ms : 0;
  }
  // The cap bounds the silence at 480000 samples, however far off the helper's timestamp is.
  const int64_t pad_ms = std::min(elapsed_ms, kMaxHeadPadMs);
  if (elapsed_ms > 0) TQ_TRY(writer.write_zeros(static_cast<uint64_t>(pad_ms) * 16).context("write head-pad"));
  log(kTag, "head-pad {}ms ({} samples, {}) — system t=0 aligned to session epoch", pad_ms,
      pad_ms * 16, label);

  resample::Resampler rs(hdr.sr);
  std::vector<unsigned char> buf(kReadBytes + 4);
  // A read can end in the middle of a 4-byte float, so up to 3 leftover bytes wait here for the
  // next one. After a 10-byte read, two floats are converted and 2 bytes carried; the next read
  // supplies the other 2 first.
  unsigned char carry[4];
  size_t carry_len = 0;
  std::vector<float> floats;
  floats.reserve(4096);
  std::vector<int16_t> out;
  out.reserve(4096);
  for (;;) {
    auto n = read_some(fd, buf.data(), kReadBytes, abandon);
    if (!n) {
      if (a.stopping->load()) log(kTag, "read err during stop: {}", n.error().chain());
      else audio::report_capture_error(*a.slot, fmt::format("system audio stdout read error: {}", n.error().chain()));
      // Leaves the loop instead of returning, so the audio received so far still reaches
      // finalize().
      break;
    }
    if (*n == 0) {
      if (!a.stopping->load())
        audio::report_capture_error(*a.slot, "system audio capture ended unexpectedly (sidecar exited mid-recording)");
      break;
    }
    const unsigned char* p = buf.data();
    size_t len = *n;
    floats.clear();
    if (carry_len > 0) {
      const size_t take = std::min<size_t>(4 - carry_len, len);
      std::memcpy(carry + carry_len, p, take);
      carry_len += take;
      p += take;
      len -= take;
      if (carry_len == 4) {
        float f;
        std::memcpy(&f, carry, 4);
        floats.push_back(f);
        carry_len = 0;
      }
    }
    const size_t whole = len / 4;
    const size_t at = floats.size();
    floats.resize(at + whole);
    // The bytes are copied into floats without swapping, which is right only on a little-endian
    // host.
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(floats.data() + at, p, whole * 4);
    p += whole * 4;
    len -= whole * 4;
    // Must be skipped when nothing is left: a very short read may only have added to an incomplete
    // carry, and that must survive.
    if (len > 0) {
      std::memcpy(carry, p, len);
      carry_len = len;
    }
    out.clear();
    rs.process(floats, 1, out);
    (void)writer.write_samples(out);
  }
  TQ_TRY(writer.finalize().context("wav finalize"));
  return ok();
}

std::optional<std::string> default_build_path() {
#ifdef TQ_SONVESTA_BUILD_PATH
  return std::string(TQ_SONVESTA_BUILD_PATH);
#else
  return std::nullopt;
#endif
}

// The arguments are held by value, so this thread's own reference to the child keeps the stdout
// descriptor valid after stop() drops child_.
void reader_loop(ReaderArgs args) {
  auto st = read_stream(args.child->fd(platform::Stream::Stdout), args);
  if (st) return;
  if (args.stopping->load()) log(kTag, "reader exited during stop: {}", st.error().chain());
  else audio::report_capture_error(*args.slot, fmt::format("system audio reader failed: {}", st.error().message()));
}

// Logs the helper's stderr line by line. An unfinished line stays in pending until the rest
// arrives: "ab\ncd" logs "ab" and keeps "cd", which is logged at end of stream if no newline
// follows.
void forward_stderr(std::shared_ptr<platform::Child> child) {
  const int fd = child->fd(platform::Stream::Stderr);
  if (fd < 0) return;
  std::string pending;
  char buf[8192];
  auto emit = [](std::string_view line) {
    if (!text::is_valid_utf8(line)) return false;
    log_line(kTag, text::trim_end(line));
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!emit(std::string_view(pending).substr(start, nl - start))) return;
    pending.erase(0, start);
    // A helper that never ends its line must not grow this without bound.
    if (pending.size() > 65536) {
      if (!emit(pending)) return;
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
}

SonvestaCapture::SonvestaCapture() : SonvestaCapture(SonvestaOptions{}) {}

SonvestaCapture::SonvestaCapture(SonvestaOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = system_clock_ptr();
  // Otherwise writing to a helper that has already exited would kill the whole process instead of
  // returning an error.
  platform::ignore_sigpipe();
}

SonvestaCapture::~SonvestaCapture() { (void)stop(); }

Result<std::filesystem::path> SonvestaCapture::start(const std::filesystem::path& dir,
                                                     int64_t epoch_ms, uint64_t pre_roll_len) {
  std::lock_guard lk(mu_);
  // child_ marks a capture as active until stop() clears it, so even after the helper dies by
  // itself a new start needs a stop() first.
  if (child_) return Error("system audio already capturing");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file is created
  auto path = dir / ("sys-" + random::uuid_v4() + ".wav");
  last_error_->clear();
  // Has to be reset before the reader starts, or an unexpected end of the helper would pass for a
  // normal stop.
  stopping_->store(false);
  TQ_TRY_ASSIGN(auto helper, sidecar::resolve_path(opts_.build_path, opts_.name));

  platform::ChildOptions co;
  co.in = co.out = co.err = platform::Stdio::Pipe;
  auto spawned = platform::Child::spawn({helper.string()}, co);
  if (!spawned) return std::move(spawned).error().context("spawn sidecar {}", text::debug_quote(helper.string()));
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  netmeter::register_child_pid(static_cast<int32_t>(child->pid()));

  // Detached because nothing waits for it; it holds its own reference to the child and ends when
  // stderr closes.
  std::thread(forward_stderr, child).detach();

  if (child->fd(platform::Stream::Stdout) < 0) return Error("sidecar stdout missing");
  abandon_ = std::make_shared<std::atomic<bool>>(false);
  ReaderArgs args{child, path, last_error_, stopping_, abandon_, epoch_ms, pre_roll_len, opts_.clock};
  reader_ = std::thread(reader_loop, std::move(args));
  child_ = std::move(child);
  path_ = path;
  return path;
}

// Safe to call without a running capture, as the destructor does; a second call returns nothing
// because the path is handed out once. The reader never takes mu_, so joining it under the lock
// cannot deadlock.
std::optional<std::filesystem::path> SonvestaCapture::stop() {
  std::lock_guard lk(mu_);
  // Set before stdin is closed, so that the end of stream this causes is not reported as a capture
  // error.
  stopping_->store(true);
  if (child_) {
    child_->close_stdin();
    auto st = child_->wait_for(opts_.stop_wait_ms);
    // An error from the wait and a timeout are separate cases. Both set the abandon flag so that
    // the join below cannot hang on a pipe that stays open, but only the timeout kills the helper.
    if (st && !*st) {
      log(kTag, "helper still running {}ms after its input was closed; killing it (pid {})",
          opts_.stop_wait_ms, child_->pid());
      if (auto k = child_->kill(); !k) log(kTag, "kill failed: {}", k.error().chain());
      (void)child_->wait();
      abandon_->store(true);
    } else if (!st) {
      log(kTag, "wait for helper failed: {}", st.error().chain());
      abandon_->store(true);
    }
    child_.reset();
  }
  // The file is complete only once the reader has drained the pipe and finalized it, so the path
  // is returned after the join.
  if (reader_.joinable()) reader_.join();
  return std::exchange(path_, std::nullopt);
}

Status SonvestaCapture::request_restart() {
  std::lock_guard lk(mu_);
  if (!child_) return Error("system audio not capturing");
  return child_->write_stdin("RESTART\n").context("write RESTART to sidecar stdin");
}

// Does not take mu_, so it can answer while stop() is waiting. The slot is cleared in start(), not
// in stop(), so an error stays readable after the capture ends.
std::optional<std::string> SonvestaCapture::capture_error() const { return last_error_->get(); }

// True from a successful start() until stop(), even if the helper has exited in between.
bool SonvestaCapture::running() const {
  std::lock_guard lk(mu_);
  return child_ != nullptr;
}

}  // namespace tq::sonvesta
