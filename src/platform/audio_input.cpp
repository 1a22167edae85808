/*
 * Records from a PulseAudio source and hands 32-bit float samples to a callback. A host looks the
 * source up over a short-lived connection and returns a device with its name and sample spec; the
 * device then opens a stream on a connection of its own, which delivers nothing until play().
 * libpulse runs a loop thread per connection: callbacks run there with the loop locked, while
 * other threads take that lock, issue a request and wait to be signalled. Once a stream is ready,
 * its loss is reported through the error callback a single time.
 */
#include "platform/audio_input.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace tq::audio_input {

const char* sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {

constexpr int64_t kConnectTimeoutMs = 5000;
constexpr int64_t kStreamReadyTimeoutMs = 5000;
constexpr const char* kGone = "the input device is no longer available";

// A threaded main loop with a connected context. Every call on the context happens with
// the loop locked.
class PaConn {
 public:
  PaConn() = default;
  PaConn(const PaConn&) = delete;
  PaConn& operator=(const PaConn&) = delete;
  ~PaConn() { close(); }

  // Brings up loop, context and thread in that order. A failure leaves what was made so far for
  // close(), which the destructor calls.
  Status connect(const char* app_name) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return Error("pulseaudio: cannot create a main loop");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), app_name);
    if (!ctx_) return Error("pulseaudio: cannot create a context");
    pa_context_set_state_callback(ctx_, &PaConn::on_state, this);
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server when none runs. No lock is
    // needed up to here, as the loop thread does not exist yet.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return make_error("pulseaudio: connect: {}", pa_strerror(pa_context_errno(ctx_)));
    if (pa_threaded_mainloop_start(ml_) < 0) return Error("pulseaudio: cannot start the main loop");
    started_ = true;
    lock();
    // A server that accepts and never answers sends no state change to wake the wait: a
    // timer on the loop does, so the limit holds rather than libpulse's own much longer one.
    arm_timer(kConnectTimeoutMs);
    // The lock is held between reading the state and waiting, and wait() gives it up while asleep,
    // so a change cannot slip in unseen.
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st) || timed_out_) {
        std::string why = timed_out_ ? fmt::format("no answer within {} ms", kConnectTimeoutMs)
                                     : pa_strerror(pa_context_errno(ctx_));
        disarm_timer();
        unlock();
        return make_error("pulseaudio: connect: {}", why);
      }
      wait();
    }
    disarm_timer();
    unlock();
    return ok();
  }

  // A one-shot timer that sets timed_out() and wakes wait() (loop locked by the caller).
  void arm_timer(int64_t ms) {
    disarm_timer();
    timed_out_ = false;
    timer_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(ms) * 1000, &PaConn::on_timer, this);
  }
  void disarm_timer() {
    if (!timer_) return;
    pa_threaded_mainloop_get_api(ml_)->time_free(timer_);
    timer_ = nullptr;
  }
  bool timed_out() const { return timed_out_; }

  // The order matters. The context is taken down under the lock, with its callback cleared so that
  // disconnecting calls nobody; the thread is then stopped with the lock released, because
  // stopping waits for that thread to finish. Nulled pointers make a second call do nothing.
  void close() {
    if (ctx_) {
      if (started_) lock();
      disarm_timer();
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
      if (started_) unlock();
    }
    if (ml_) {
      if (started_) pa_threaded_mainloop_stop(ml_);
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
    started_ = false;
  }

  void lock() { pa_threaded_mainloop_lock(ml_); }
  void unlock() { pa_threaded_mainloop_unlock(ml_); }
  // Waits for a signal from a callback (every state change signals).
  void wait() { pa_threaded_mainloop_wait(ml_); }
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // Runs an operation to completion (loop locked by the caller).
  bool finish(pa_operation* op) {
    // A null operation means the request could not be sent. Otherwise this sleeps until a callback
    // signals, so the one given with the operation has to do so. It must not be called on the loop
    // thread, which would wait for itself.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(op);
    return true;
  }

  pa_context* ctx() { return ctx_; }
  pa_threaded_mainloop* ml() { return ml_; }

 private:
  static void on_state(pa_context*, void* self) { static_cast<PaConn*>(self)->signal(); }
  static void on_timer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* c = static_cast<PaConn*>(self);
    // Clearing timer_ with the event freed keeps a later disarm_timer() from freeing it twice.
    api->time_free(e);
    c->timer_ = nullptr;
    c->timed_out_ = true;
    c->signal();
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool timed_out_ = false;
  bool started_ = false;
};

// Filled by the callbacks on the loop thread and read by find_source() once the operation is done.
// name first carries the server's default source name, then the name of the source found.
struct SourceQuery {
  PaConn* conn = nullptr;
  bool found = false;
  bool monitor = false;
  std::string name;
  pa_sample_spec spec{};
};

void on_source_info(pa_context*, const pa_source_info* i, int eol, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (eol == 0 && i) {
    q->found = true;
    q->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    q->name = i->name ? i->name : "";
    q->spec = i->sample_spec;
  }
  // libpulse calls once for each entry and once more with eol set, negative on error; the waiter
  // is woken at that last call, and an unknown source leaves found false.
  if (eol != 0) q->conn->signal();
}

void on_server_info(pa_context*, const pa_server_info* i, void* user) {
  auto* q = static_cast<SourceQuery*>(user);
  if (i && i->default_source_name) q->name = i->default_source_name;
  q->conn->signal();
}

void on_success(pa_stream*, int, void* user) { static_cast<PaConn*>(user)->signal(); }

// Looks the source up: its name and sample spec. Nothing when it does not exist.
std::optional<SourceQuery> find_source(const std::optional<std::string>& wanted) {
  PaConn conn;
  if (!conn.connect("tarnquill-probe")) return std::nullopt;
  SourceQuery q;
  q.conn = &conn;
  conn.lock();
  std::string target;
  if (wanted) {
    target = *wanted;
  } else {
    conn.finish(pa_context_get_server_info(conn.ctx(), on_server_info, &q));
    target = q.name;
  }
  if (!target.empty())
    conn.finish(pa_context_get_source_info_by_name(conn.ctx(), target.c_str(), on_source_info, &q));
  conn.unlock();
  if (!q.found) return std::nullopt;
  // With no real input the server makes a speaker monitor its default source: that is the
  // machine's own output, never a microphone. A monitor asked for by name is taken.
  if (!wanted && q.monitor) return std::nullopt;
  // conn ends with this function, so the copy handed out must not point to it.
  q.conn = nullptr;
  return q;
}

// The methods here that take the loop lock, the destructor included, have to run off the loop
// thread, so the data and error callbacks must not call play() or pause() or destroy the stream.
class PulseStream final : public InputStream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseStream() override {
    if (stream_) {
      conn_.lock();
      closing_ = true;
      // With the callbacks cleared first, the state change caused by disconnecting does not reach
      // on_state(). The stream goes before its context, which close() releases.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      conn_.unlock();
    }
    closing_ = true;
    conn_.close();  // stops the loop thread: no callback after this
  }

  Status open(const std::string& source, const StreamConfig& cfg) {
    TQ_TRY(conn_.connect("tarnquill"));
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = cfg.sample_rate;
    ss.channels = static_cast<uint8_t>(cfg.channels);
    if (!pa_sample_spec_valid(&ss))
      return make_error("pulseaudio: invalid stream format ({} Hz, {} channels)", cfg.sample_rate,
                        cfg.channels);
    conn_.lock();
    // Replaces PaConn's own state callback. The new one signals too, so waits on this connection
    // still wake.
    pa_context_set_state_callback(conn_.ctx(), &PulseStream::on_context_state, this);
    stream_ = pa_stream_new(conn_.ctx(), "microphone", &ss, nullptr);
    if (!stream_) {
      std::string why = pa_strerror(pa_context_errno(conn_.ctx()));
      conn_.unlock();
      return make_error("pulseaudio: new stream: {}", why);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
    // About 20 ms per buffer: the server's own default for capture is far longer.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // At 48,000 Hz with two channels, 20 ms is 960 frames of 8 bytes, so 7,680 bytes. The fields
    // set to -1 leave the choice to the server.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &ss));
    // Kept on its device: the desktop moving it (another input picked, a headset plugged in)
    // would otherwise end the recording; only a real removal does.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    // Starts corked: the stream can become ready while no audio flows until play() uncorks it.
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      std::string why = pa_strerror(pa_context_errno(conn_.ctx()));
      conn_.unlock();
      return make_error("pulseaudio: connect record stream: {}", why);
    }
    conn_.arm_timer(kStreamReadyTimeoutMs);
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st) || conn_.timed_out()) {
        std::string why = conn_.timed_out() ? fmt::format("not ready within {} ms", kStreamReadyTimeoutMs)
                                            : pa_strerror(pa_context_errno(conn_.ctx()));
        conn_.disarm_timer();
        conn_.unlock();
        return make_error("pulseaudio: record stream: {}", why);
      }
      conn_.wait();
    }
    conn_.disarm_timer();
    // From here a failure goes to on_error_; before it, open() returns the failure itself.
    ready_ = true;
    conn_.unlock();
    return ok();
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool on) {
    conn_.lock();
    // Waits for the server's answer. The error text is read before unlocking, while no callback
    // can change the context's last error.
    bool done = stream_ && conn_.finish(pa_stream_cork(stream_, on ? 1 : 0, on_success, &conn_));
    std::string why = done ? "" : pa_strerror(pa_context_errno(conn_.ctx()));
    conn_.unlock();
    if (!done) return make_error("pulseaudio: {}: {}", on ? "pause" : "play", why);
    return ok();
  }

  void gone(const std::string& detail) {
    // A lost server can fail both the context and the stream, so two callbacks arrive here; the
    // flag lets one through. Nothing is reported once the stream is being closed.
    if (closing_ || reported_gone_) return;
    reported_gone_ = true;
    on_error_(fmt::format("{} ({})", kGone, detail));
  }

  static void on_context_state(pa_context* c, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    auto st = pa_context_get_state(c);
    if (self->ready_ && !PA_CONTEXT_IS_GOOD(st))
      self->gone(fmt::format("sound server connection lost: {}", pa_strerror(pa_context_errno(c))));
    self->conn_.signal();
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    auto st = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(st))
      self->gone(fmt::format("stream failed: {}",
                             pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
    self->conn_.signal();
  }

  static void on_moved(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    // Pause first: the new device is not the one the recording was started on.
    pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr);
    // The loop thread cannot wait for the result, so the operation is let go; releasing the
    // reference does not cancel it.
    if (op) pa_operation_unref(op);
    const char* to = pa_stream_get_device_name(s);
    self->gone(fmt::format("stream moved to {}", to ? to : "another device"));
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    // Drains all that is queued. No bytes means an empty queue, with nothing to drop; a null
    // pointer with a byte count is a hole, which must be dropped like data or the next peek
    // returns it again.
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) return;
      if (!self->closing_) {
        InputBuffer b;
        b.format = SampleFormat::F32;
        // Counts single values, not frames: 7,680 bytes are 1,920 samples, or 960 for each of two
        // channels.
        b.samples = n / sizeof(float);
        if (data) {
          b.data = data;
        } else {
          // A hole: audio the server lost. Silence in its place keeps what follows at its
          // own time instead of moving it earlier.
          self->silence_.assign(b.samples, 0.0f);
          b.data = self->silence_.data();
        }
        // The memory belongs to libpulse until pa_stream_drop() below, or to silence_ until the
        // next hole, so the receiver has to copy what it keeps.
        self->on_data_(b);
      }
      pa_stream_drop(s);
    }
  }

  PaConn conn_;
  pa_stream* stream_ = nullptr;
  std::vector<float> silence_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> closing_{false};
  bool ready_ = false;
  bool reported_gone_ = false;
};

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::string name, pa_sample_spec spec) : name_(std::move(name)), spec_(spec) {}
  std::string name() const override { return name_; }

  Result<StreamConfig> default_input_config() override {
    if (spec_.rate == 0 || spec_.channels == 0)
      return make_error("source {} has no usable sample spec", name_);
    StreamConfig c;
    c.sample_rate = spec_.rate;
    c.channels = spec_.channels;
    c.format = SampleFormat::F32;  // the server converts from the device's own format
    return c;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          DataCallback on_data,
                                                          ErrorCallback on_error) override {
    if (config.format != SampleFormat::F32)
      return make_error("pulseaudio streams here deliver F32, not {}",
                        sample_format_name(config.format));
    auto s = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
    TQ_TRY(s->open(name_, config));
    return std::unique_ptr<InputStream>(std::move(s));
  }

 private:
  std::string name_;
  pa_sample_spec spec_;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::optional<std::string> source) : source_(std::move(source)) {}
  std::shared_ptr<InputDevice> default_input_device() override {
    // Looks up anew on each call, so a default source changed since the last call is picked up.
    // Null covers an unreachable server, a missing source and a monitor standing in as default.
    auto q = find_source(source_);
    if (!q) return nullptr;
    return std::make_shared<PulseDevice>(q->name, q->spec);
  }

 private:
  std::optional<std::string> source_;
};

}  // namespace

std::shared_ptr<AudioHost> pulse_host(std::optional<std::string> source) {
  return std::make_shared<PulseHost>(std::move(source));
}

std::shared_ptr<AudioHost> default_host() { return pulse_host(); }

}  // namespace tq::audio_input
