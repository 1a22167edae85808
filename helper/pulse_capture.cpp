/*
 * Records the monitor of the default sink through PulseAudio's threaded main loop and hands each
 * fragment to a StreamReceiver as a timestamped buffer. Starting connects the context, asks for
 * the default sink and then its monitor, and connects a record stream; each step sleeps on the
 * main loop until a callback signals it. From then on the callbacks work on the main-loop thread
 * with its lock held, and that lock guards the state flags. An unexpected end is reported to the
 * receiver once, while a requested stop or a failed start is reported only through the return
 * value.
 */
#include "pulse_capture.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

namespace tq::sonvesta {

namespace {

// How much audio to ask for per fragment, in microseconds: 20 ms, or 960 frames at 48 kHz.
constexpr uint32_t kFragmentUsec = 20'000;

class PulseStream : public CaptureStream {
 public:
  PulseStream(StreamReceiver& receiver, const HostClock& clock) : receiver_(receiver), clock_(clock) {}
  // Joins the main-loop thread, so a stream must not be destroyed from inside a receiver callback.
  ~PulseStream() override { teardown(); }

  std::optional<CaptureError> start(const StreamConfiguration& config);
  std::optional<CaptureError> stop_capture() override;

 private:
  // Reads the context's latest error, so call it right after the failing step, before another
  // PulseAudio call can replace the code. Without a context it falls back to PA_ERR_INTERNAL.
  CaptureError pa_error(const char* what) const {
    const int code = ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL;
    return {"pulseaudio", code, pa_strerror(code), what};
  }
  // Runs the operation to its end with the main-loop lock held by the caller.
  void wait_for(pa_operation* op) {
    // A null operation means the request could not be issued. Nothing is reported here: the
    // callback never ran, so the member it would have filled stays empty, and connect_locked
    // checks for that.
    if (op == nullptr) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    pa_operation_unref(op);
  }
  std::optional<CaptureError> connect_locked(const StreamConfiguration& config);
  void notify_stopped_locked(const char* what);
  void teardown();

  static void on_context_state(pa_context* c, void* self);
  static void on_stream_state(pa_stream* s, void* self);
  static void on_read(pa_stream* s, std::size_t, void* self);
  static void on_server_info(pa_context*, const pa_server_info* info, void* self);
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self);

  // Receiver and clock are borrowed and must outlive the stream, since the main-loop thread uses
  // them until teardown has finished.
  StreamReceiver& receiver_;
  const HostClock& clock_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Guarded by the main-loop lock.
  bool running_ = false;
  // Set before a deliberate disconnect, so that the state callbacks it triggers are not taken for
  // a failure.
  bool stopping_ = false;
  bool notified_ = false;
  std::string default_sink_;
  std::string monitor_;
};

// Each early return leaves whatever was already created in the members; teardown, run by the
// destructor, copes with any subset of them.
std::optional<CaptureError> PulseStream::start(const StreamConfiguration& config) {
  ml_ = pa_threaded_mainloop_new();
  if (ml_ == nullptr) return CaptureError{"pulseaudio", PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL), "create main loop"};
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "sonvesta");
  if (ctx_ == nullptr) return CaptureError{"pulseaudio", PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL), "create context"};
  pa_context_set_state_callback(ctx_, &PulseStream::on_context_state, this);
  if (pa_threaded_mainloop_start(ml_) < 0) {
    return CaptureError{"pulseaudio", PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL), "start main loop"};
  }
  // From here the main-loop thread is running, so the context may only be touched under the lock.
  // The waits inside connect_locked release it while they sleep, which lets the callbacks run.
  pa_threaded_mainloop_lock(ml_);
  auto err = connect_locked(config);
  pa_threaded_mainloop_unlock(ml_);
  return err;
}

std::optional<CaptureError> PulseStream::connect_locked(const StreamConfiguration& config) {
  // Never spawn a sound server of our own: without one there is nothing to capture.
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pa_error("connect to the sound server");
  // A wake-up says only that something changed, so the state is read again after each wait. A
  // failed or terminated context ends the loop instead of waiting forever.
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return pa_error("connect to the sound server");
    pa_threaded_mainloop_wait(ml_);
  }

  wait_for(pa_context_get_server_info(ctx_, &PulseStream::on_server_info, this));
  if (default_sink_.empty()) return no_output_device_error();
  wait_for(pa_context_get_sink_info_by_name(ctx_, default_sink_.c_str(), &PulseStream::on_sink_info, this));
  if (monitor_.empty()) {
    CaptureError e = no_output_device_error();
    e.details = "default output " + default_sink_ + " has no monitor";
    return e;
  }

  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<uint32_t>(config.sample_rate);
  spec.channels = static_cast<uint8_t>(config.channel_count);
  pa_channel_map map;
  // The extending variant gives channels beyond the standard layouts auxiliary positions, where
  // the automatic one would fail.
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(ctx_, "system audio", &spec, &map);
  if (stream_ == nullptr) return pa_error("create record stream");
  pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
  pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

  pa_buffer_attr attr;
  // All bits set means "server default" in each field of this struct; only fragsize is then
  // chosen. For 48 kHz stereo floats, 20 ms comes to 960 frames of 8 bytes, or 7680 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  // DONT_MOVE: when the output goes away the stream must end (the stop notice), not be moved
  // silently to some other source such as a microphone.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) return pa_error("connect record stream");
  // The stream can turn ready and deliver its first fragments before this thread gets the lock
  // back, so the receiver must be prepared for buffers before start_capture has returned.
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return pa_error("connect record stream");
    pa_threaded_mainloop_wait(ml_);
  }
  return std::nullopt;
}

// Must be called from outside the main-loop thread, because it takes the lock and later joins that
// thread. A second stop, or one after the stream ended by itself, returns the "not running" error.
std::optional<CaptureError> PulseStream::stop_capture() {
  if (ml_ == nullptr) return CaptureError{"sonvesta", 2, "the stream is not running", ""};
  pa_threaded_mainloop_lock(ml_);
  if (!running_) {
    pa_threaded_mainloop_unlock(ml_);
    return CaptureError{"sonvesta", 2, "the stream is not running", ""};
  }
  running_ = false;
  stopping_ = true;
  std::optional<CaptureError> err;
  // If the disconnect is accepted, wait until the stream has really ended. If it is refused, keep
  // the error but tear everything down all the same.
  if (pa_stream_disconnect(stream_) < 0) {
    err = pa_error("disconnect record stream");
  } else {
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_threaded_mainloop_wait(ml_);
  }
  pa_threaded_mainloop_unlock(ml_);
  // Once the main loop is gone no callback can reach the receiver any more.
  teardown();
  return err;
}

// Safe to repeat: the null main loop left by the first run makes later ones return at once.
void PulseStream::teardown() {
  if (ml_ == nullptr) return;
  pa_threaded_mainloop_lock(ml_);
  stopping_ = true;
  running_ = false;
  if (stream_ != nullptr) {
    // Callbacks are removed before disconnecting, so the state changes caused here no longer call
    // into this object.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (ctx_ != nullptr) {
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  // Stopping joins the main-loop thread, which may need the lock to finish; holding it here would
  // deadlock.
  pa_threaded_mainloop_unlock(ml_);
  pa_threaded_mainloop_stop(ml_);
  pa_threaded_mainloop_free(ml_);
  ml_ = nullptr;
}

// Before the stream is ready running_ is still false, so a failed connection gives no notice and
// start returns the error instead. When the context and the stream fail together, the first
// callback clears running_ and the second does nothing.
void PulseStream::notify_stopped_locked(const char* what) {
  if (!running_ || stopping_ || notified_) return;
  running_ = false;
  notified_ = true;
  receiver_.on_stream_stopped(pa_error(what));
}

void PulseStream::on_context_state(pa_context* c, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) me->notify_stopped_locked("sound server connection lost");
  // Wakes whichever thread sleeps in a wait loop; without it a state change would go unseen.
  pa_threaded_mainloop_signal(me->ml_, 0);
}

void PulseStream::on_stream_state(pa_stream* s, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY && !me->stopping_) me->running_ = true;
  if (!PA_STREAM_IS_GOOD(st)) me->notify_stopped_locked("record stream ended");
  pa_threaded_mainloop_signal(me->ml_, 0);
}

// Drains all readable fragments. Each one taken by peek must be dropped before the next peek, or
// the same fragment would come back.
void PulseStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
  std::vector<float> silence;
  while (pa_stream_readable_size(s) > 0) {
    // The microphone's rule: a buffer ends as it reaches us, so it began its own length ago.
    // (The stream's reported latency is not the audio's age, least of all at the first buffer.)
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means an empty queue with nothing to drop, unlike a null pointer with a size,
    // which marks a hole.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    if (!me->running_) {  // data after a stop
      pa_stream_drop(s);
      continue;
    }
    if (data == nullptr) {
      // A hole: audio the server lost. Silence in its place keeps what follows at its time.
      silence.assign(bytes / sizeof(float), 0.0f);
      data = silence.data();
    }
    MediaTime pts = me->clock_.host_now();
    const auto ns = static_cast<int64_t>(pa_bytes_to_usec(bytes, spec)) * 1000;
    // Converts the length to the clock's own timescale. For 48 kHz stereo, 7680 bytes last 20,000
    // microseconds, so ns is 20,000,000; with a timescale of 1,000,000,000 the time moves back by
    // that same number.
    pts.value -= ns * pts.timescale / 1'000'000'000;
    SampleBuffer buffer;
    buffer.type = OutputType::audio;
    AudioFormat fmt;
    fmt.sample_rate = spec->rate;
    fmt.format_flags = (spec->format == PA_SAMPLE_FLOAT32LE || spec->format == PA_SAMPLE_FLOAT32BE) ? kFormatFlagIsFloat : 0;
    fmt.bytes_per_frame = static_cast<uint32_t>(pa_frame_size(spec));
    fmt.channels_per_frame = spec->channels;
    fmt.bits_per_channel = static_cast<uint32_t>(pa_sample_size(spec) * 8);
    buffer.format = fmt;
    buffer.pts = pts;
    buffer.planes.push_back({data, bytes});
    me->receiver_.on_sample_buffer(buffer);
    // The fragment's memory is valid only until this call, so it comes after the receiver has
    // returned.
    pa_stream_drop(s);
  }
}

void PulseStream::on_server_info(pa_context*, const pa_server_info* info, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  if (info != nullptr && info->default_sink_name != nullptr) me->default_sink_ = info->default_sink_name;
  pa_threaded_mainloop_signal(me->ml_, 0);
}

void PulseStream::on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseStream*>(self);
  // PulseAudio ends the list with a further call that has eol set and no info, so only real
  // entries are read.
  if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) me->monitor_ = info->monitor_source_name;
  pa_threaded_mainloop_signal(me->ml_, 0);
}

}  // namespace

StartResult PulseCaptureService::start_capture(const StreamConfiguration& config, StreamReceiver& receiver) {
  auto stream = std::make_unique<PulseStream>(receiver, clock_);
  // On failure the unique_ptr destroys the half-started stream here, which releases its connection
  // and thread.
  if (auto err = stream->start(config)) return *err;
  return std::unique_ptr<CaptureStream>(std::move(stream));
}

}  // namespace tq::sonvesta
