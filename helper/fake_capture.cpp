/*
 * Plays the capture service, clock, command input and output from a script held in memory. While
 * the command loop reads from ScriptedInput, its action steps run on the same thread and can
 * deliver buffers or stop notices through FakeCaptureService, and RecordingOutput keeps what gets
 * written. The service tracks one live stream by plain pointer: a successful start sets it, and a
 * clean stop, a stop notice or the stream's destruction clears it.
 */
#include "fake_capture.hpp"

#include <algorithm>
#include <cstring>

namespace tq::sonvesta {

// The planes point into this object's own vectors, so it must outlive the returned view.
SampleBuffer FakeBuffer::view() const {
  SampleBuffer b;
  b.type = type;
  b.format = format;
  b.pts = pts;
  b.list_status = list_status;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    AudioPlane p;
    if (planes[i]) {
      p.data = planes[i]->data();
      p.bytes = planes[i]->size() * sizeof(float);
    }
    // A listed size can only shrink a plane: 4 floats are 16 bytes, and a limit of 10 leaves 10,
    // which ends in the middle of a float.
    if (i < plane_bytes.size()) p.bytes = std::min(p.bytes, plane_bytes[i]);
    b.planes.push_back(p);
  }
  return b;
}

AudioFormat stereo_format(bool planar, double rate) {
  AudioFormat f;
  f.sample_rate = rate;
  f.format_flags = kFormatFlagIsFloat | (planar ? kFormatFlagIsNonInterleaved : 0);
  // A planar frame counts the bytes of one channel, an interleaved frame those of both.
  f.bytes_per_frame = planar ? 4 : 8;
  f.channels_per_frame = 2;
  f.bits_per_channel = 32;
  return f;
}

FakeBuffer interleaved_buffer(MediaTime pts, std::size_t frames, const std::function<float(std::size_t)>& left,
                              const std::function<float(std::size_t)>& right, double rate) {
  FakeBuffer b;
  b.format = stereo_format(false, rate);
  b.pts = pts;
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = left(i);
    s[2 * i + 1] = right(i);
  }
  b.planes.emplace_back(std::move(s));
  return b;
}

FakeBuffer planar_buffer(MediaTime pts, std::size_t frames, const std::function<float(std::size_t)>& left,
                         const std::function<float(std::size_t)>& right, double rate) {
  FakeBuffer b;
  b.format = stereo_format(true, rate);
  b.pts = pts;
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = left(i);
    r[i] = right(i);
  }
  b.planes.emplace_back(std::move(l));
  b.planes.emplace_back(std::move(r));
  return b;
}

class FakeCaptureService::Stream : public CaptureStream {
 public:
  Stream(FakeCaptureService& owner, StreamReceiver& receiver) : owner_(owner), receiver_(receiver) {}
  ~Stream() override {
    // During a restart the old stream is destroyed after the new one has gone live; without this
    // test it would clear its successor.
    if (owner_.live_ == this) owner_.live_ = nullptr;
  }
  std::optional<CaptureError> stop_capture() override {
    owner_.stops_ += 1;
    // A scripted failure returns before the live pointer changes, so a running stream goes on
    // receiving buffers.
    if (!owner_.stop_failures_.empty()) {
      CaptureError e = owner_.stop_failures_.front();
      owner_.stop_failures_.pop_front();
      return e;
    }
    if (owner_.live_ != this) return CaptureError{"sonvesta", 2, "the stream is not running", ""};
    owner_.live_ = nullptr;
    return std::nullopt;
  }
  StreamReceiver& receiver() { return receiver_; }

 private:
  FakeCaptureService& owner_;
  StreamReceiver& receiver_;
};

StartResult FakeCaptureService::start_capture(const StreamConfiguration& config, StreamReceiver& receiver) {
  starts_ += 1;
  configs_.push_back(config);
  // Runs before a scripted failure is applied and before the new stream is live, so a buffer
  // delivered from the hook goes to the previous stream, if one is still live. The count already
  // includes this attempt.
  if (on_start_) on_start_(starts_, receiver);
  if (!start_failures_.empty()) {
    CaptureError e = start_failures_.front();
    start_failures_.pop_front();
    return e;
  }
  auto s = std::make_unique<Stream>(*this, receiver);
  // Only a borrowed pointer; the caller owns the stream, whose destructor clears it.
  live_ = s.get();
  return std::unique_ptr<CaptureStream>(std::move(s));
}

void FakeCaptureService::fail_next_start(CaptureError error) { start_failures_.push_back(std::move(error)); }
void FakeCaptureService::fail_next_stop(CaptureError error) { stop_failures_.push_back(std::move(error)); }

bool FakeCaptureService::deliver(const FakeBuffer& buffer) {
  if (live_ == nullptr) return false;
  live_->receiver().on_sample_buffer(buffer.view());
  return true;
}

bool FakeCaptureService::stop_with_error(const CaptureError& error) {
  if (live_ == nullptr) return false;
  Stream* s = live_;
  // Cleared before the notice goes out, so the receiver already sees a stream that is not running,
  // and a later stop_capture fails.
  live_ = nullptr;
  s->receiver().on_stream_stopped(error);
  return true;
}

MediaTime ManualHostClock::host_now() const {
  std::lock_guard g(m_);
  return {host_ns_, 1'000'000'000};
}
int64_t ManualHostClock::wall_now_ns() const {
  std::lock_guard g(m_);
  return wall_ns_;
}
void ManualHostClock::set(int64_t host_ns, int64_t wall_ns) {
  std::lock_guard g(m_);
  host_ns_ = host_ns;
  wall_ns_ = wall_ns;
}
// Moves both clocks by the same amount, which keeps their offset; set can change it.
void ManualHostClock::advance_ns(int64_t ns) {
  std::lock_guard g(m_);
  host_ns_ += ns;
  wall_ns_ += ns;
}

std::size_t ScriptedInput::read_some(char* buf, std::size_t size) {
  while (next_ < steps_.size()) {
    if (auto* action = std::get_if<std::function<void()>>(&steps_[next_])) {
      // The step is passed before its action runs, so a read made from inside the action goes on
      // to the next step.
      ++next_;
      (*action)();
      continue;
    }
    const std::string& chunk = std::get<std::string>(steps_[next_]);
    // Skips used-up chunks and empty ones alike, since returning 0 for them would signal the end
    // of input.
    if (offset_ >= chunk.size()) {
      ++next_;
      offset_ = 0;
      continue;
    }
    // A chunk larger than the buffer is spread over several reads: 10 bytes with a size of 4
    // arrive as 4, 4 and 2.
    const std::size_t n = std::min(size, chunk.size() - offset_);
    std::memcpy(buf, chunk.data() + offset_, n);
    offset_ += n;
    return n;
  }
  return 0;
}

void RecordingOutput::write_stdout(const void* data, std::size_t bytes) {
  std::lock_guard g(m_);
  out_.append(static_cast<const char*>(data), bytes);
  // Counts calls, not bytes, so a test can tell one large write from several small ones.
  out_writes_ += 1;
}
void RecordingOutput::write_stderr(std::string_view text) {
  std::lock_guard g(m_);
  err_.append(text);
}
std::string RecordingOutput::out() const {
  std::lock_guard g(m_);
  return out_;
}
std::string RecordingOutput::err() const {
  std::lock_guard g(m_);
  return err_;
}
std::size_t RecordingOutput::stdout_writes() const {
  std::lock_guard g(m_);
  return out_writes_;
}
std::vector<std::string> RecordingOutput::err_lines() const {
  std::lock_guard g(m_);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < err_.size()) {
    std::size_t nl = err_.find('\n', pos);
    // A last line without a newline is kept: "a\nb" gives two lines, while "a\n" gives one and no
    // empty line after it.
    if (nl == std::string::npos) nl = err_.size();
    lines.push_back(err_.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace tq::sonvesta
