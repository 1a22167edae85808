/*
 * Records the default microphone into a WAV track on a thread of its own. start() launches the
 * thread, which opens the device, and then watches for an early failure; stop() signals the thread
 * and joins it. Sound goes from the device callback through float conversion and the resampler
 * into a writer behind a mutex, and the capture thread takes that writer back to finalise it once
 * the stream is gone. A Control object carries the stop request one way and the thread's outcome
 * the other, while an error slot keeps the first failure for later reading.
 */
#include "audio/audio.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "core/diagnostics.hpp"
#include "tracks/resample.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::audio {

namespace {
constexpr const char* kTag = "[audio] ";
constexpr int64_t kMaxHeadPadMs = 30'000;
constexpr uint32_t kMinDeviceRate = 16'000;
}  // namespace

std::optional<std::string> CaptureErrorSlot::get() const {
  std::lock_guard lk(mu_);
  return text_;
}
void CaptureErrorSlot::clear() {
  std::lock_guard lk(mu_);
  text_.reset();
}
// Test and store happen under one lock, so if the device callback and the capture thread fail
// together, exactly one text is kept. The slot then stays filled until clear(), which start()
// calls for the next capture.
bool CaptureErrorSlot::set_if_empty(std::string text) {
  std::lock_guard lk(mu_);
  if (text_) return false;
  text_ = std::move(text);
  return true;
}

void report_capture_error(CaptureErrorSlot& slot, std::string_view message) {
  log_line(kTag, message);
  diagnostics::record_app_error("audio-capture", message);
  slot.set_if_empty(std::string(message));
}

// The track has 16 samples per millisecond, hence the factor 16. If the first buffer holds 1600
// samples and arrives 250 ms after the epoch, it is 100 ms long and began at 150 ms, so 2400 zeros
// go in front of it.
void write_input_samples(SharedWriter& shared, std::span<const int16_t> samples,
                         int64_t epoch_ms, Clock& clock) {
  std::lock_guard lk(shared.mu);
  // Empty once capture_loop has taken the writer to finalise it; the samples are then dropped.
  if (!shared.writer) return;
  if (!shared.head_padded) {
    // Set before anything is written, so silence that fails to be written is not tried again with
    // the next buffer.
    shared.head_padded = true;
    int64_t elapsed = clock.wall_ms() - epoch_ms;
    // The wall clock can read earlier than the epoch, for instance after being set back; no
    // silence is written then.
    if (elapsed < 0) elapsed = 0;
    const int64_t buffer_ms = static_cast<int64_t>(samples.size() / 16);
    int64_t pad_ms = elapsed - buffer_ms;
    if (pad_ms < 0) pad_ms = 0;
    if (pad_ms > kMaxHeadPadMs) pad_ms = kMaxHeadPadMs;
    if (elapsed > buffer_ms) {
      log(kTag, "head-pad {}ms ({} samples) — mic t=0 aligned to session epoch", pad_ms,
          pad_ms * 16);
      (void)shared.writer->write_zeros(static_cast<uint64_t>(pad_ms) * 16);
    }
  }
  (void)shared.writer->write_samples(samples);
}

// Both integer formats land between -1.0 and just under 1.0. For I16, -32768 gives -1.0 and 16384
// gives 0.5; for U16, the midpoint 32768 gives 0.0 and 0 gives -1.0.
void to_f32(const audio_input::InputBuffer& in, std::vector<float>& out) {
  using audio_input::SampleFormat;
  out.resize(in.samples);
  switch (in.format) {
    case SampleFormat::I16: {
      const auto* p = static_cast<const int16_t*>(in.data);
      for (size_t i = 0; i < in.samples; ++i) out[i] = static_cast<float>(p[i]) / 32768.0f;
      break;
    }
    case SampleFormat::U16: {
      const auto* p = static_cast<const uint16_t*>(in.data);
      for (size_t i = 0; i < in.samples; ++i)
        out[i] = (static_cast<float>(p[i]) - 32768.0f) / 32768.0f;
      break;
    }
    case SampleFormat::F32:
      if (in.samples) std::memcpy(out.data(), in.data, in.samples * sizeof(float));
      break;
    default:
      out.clear();  // never built for other formats
  }
}

Result<DefaultInput> default_input(audio_input::AudioHost& host) {
  using audio_input::SampleFormat;
  auto device = host.default_input_device();
  if (!device) return Error("no default input device");
  auto cfg_r = device->default_input_config();
  if (!cfg_r) return std::move(cfg_r).error().context("default_input_config failed");
  audio_input::StreamConfig cfg = *cfg_r;
  // A device at 8000 Hz is asked for 16000; one at 48000 Hz keeps its rate.
  if (cfg.sample_rate < kMinDeviceRate) cfg.sample_rate = kMinDeviceRate;
  // Refused here because to_f32 has no way to report an error: another format would just come out
  // of it as an empty buffer.
  if (cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::U16 && cfg.format != SampleFormat::F32)
    return make_error("unsupported sample format {}", audio_input::sample_format_name(cfg.format));
  return DefaultInput{std::move(device), cfg};
}

// The two capacity-1 channels between start/stop and the capture thread.
struct AudioCapture::Control {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool started = false;  // start() stopped waiting for the outcome
  std::optional<Status> result;

  // True when start() no longer waits for the outcome.
  bool mark_outcome(const Status& s) {
    // Storing the result and reading started under one lock settles who handles a failure. An
    // outcome stored before mark_started() is found by start() in its second look; one stored
    // after it makes this return true, and the thread reports it.
    std::lock_guard lk(mu);
    if (!result) result = s;
    cv.notify_all();
    return started;
  }
  void mark_started() {
    std::lock_guard lk(mu);
    started = true;
  }

  void send_stop() {
    std::lock_guard lk(mu);
    stop = true;
    cv.notify_all();
  }
  void wait_stop() {
    std::unique_lock lk(mu);
    // The flag stays set, so a stop sent before the thread gets here is seen at once, and a
    // spurious wake-up goes back to waiting.
    cv.wait(lk, [&] { return stop; });
  }
  // The thread's outcome if it came within timeout_ms.
  std::optional<Status> wait_result(int64_t timeout_ms) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return result.has_value(); });
    return result;
  }
};

namespace {

struct LoopArgs {
  std::filesystem::path path;
  ErrorSlotPtr slot;
  int64_t epoch_ms = 0;
  std::optional<std::vector<int16_t>> pre_roll;
  std::shared_ptr<AudioCapture::Control> control;
  std::shared_ptr<audio_input::AudioHost> host;
  std::shared_ptr<Clock> clock;
};

Status capture_loop(LoopArgs a) {
  TQ_TRY_ASSIGN(auto input, default_input(*a.host));
  auto device = std::move(input.device);
  const audio_input::StreamConfig cfg = input.config;

  auto wr = wav_writer::WavWriter::create(a.path);
  if (!wr) return std::move(wr).error().context("create wav at {}", text::debug_quote(a.path.string()));
  auto writer = std::move(*wr);

  if (a.pre_roll && !a.pre_roll->empty()) {
    log(kTag, "writing {}ms of retro pre-roll at WAV head ({} samples)", a.pre_roll->size() / 16,
        a.pre_roll->size());
    // Written before the stream exists, so nothing from the device can come ahead of it. A failure
    // here ends the capture, unlike one in the callback.
    TQ_TRY(writer.write_samples(*a.pre_roll).context("write pre-roll sample"));
  }

  auto shared = std::make_shared<SharedWriter>();
  shared->writer.emplace(std::move(writer));

  const uint16_t channels = cfg.channels;
  const int64_t epoch = a.epoch_ms;
  auto clock = a.clock;
  auto resampler = std::make_shared<resample::Resampler>(cfg.sample_rate);
  auto floats = std::make_shared<std::vector<float>>();
  auto out = std::make_shared<std::vector<int16_t>>();
  // The state sits behind shared pointers, so copies of this callback work on the same resampler
  // and buffers and keep them alive.
  auto on_data = [=](const audio_input::InputBuffer& b) {
    to_f32(b, *floats);
    out->clear();
    resampler->process(*floats, channels, *out);
    write_input_samples(*shared, *out, epoch, *clock);
  };
  auto slot = a.slot;
  auto on_error = [slot](const std::string& text) {
    report_capture_error(*slot, "mic input stream error: " + text);
  };
  auto stream_r = device->build_input_stream(cfg, on_data, on_error);
  if (!stream_r) return std::move(stream_r).error();
  auto stream = std::move(*stream_r);
  TQ_TRY(stream->play().context("stream.play failed"));

  a.control->wait_stop();

  stream.reset();  // no callback after this
  std::optional<wav_writer::WavWriter> w;
  {
    std::lock_guard lk(shared->mu);
    w = std::move(shared->writer);
    // Moving from an optional leaves it engaged around a moved-from writer; the reset is what
    // makes write_input_samples see it as empty.
    shared->writer.reset();
  }
  if (w) {
    auto st = w->finalize();
    if (!st) {
      report_capture_error(*a.slot, "mic wav finalize failed: " + st.error().chain());
      // The thread in start() compares against this exact text to avoid reporting the failure
      // twice, so the two must change together.
      return std::move(st).error().context("wav finalize");
    }
  }
  return ok();
}

}  // namespace

AudioCapture::AudioCapture() : AudioCapture(CaptureOptions{}) {}

AudioCapture::AudioCapture(CaptureOptions opts) : opts_(std::move(opts)) {
  if (!opts_.host) opts_.host = audio_input::default_host();
  if (!opts_.clock) opts_.clock = system_clock_ptr();
}

AudioCapture::~AudioCapture() {
  // Quitting leaves the track as written so far; the thread must not outlive us unjoined.
  (void)stop();
}

Result<std::filesystem::path> AudioCapture::start(const std::filesystem::path& dir,
                                                  int64_t epoch_ms,
                                                  std::optional<std::vector<int16_t>> pre_roll) {
  // Held for the whole call, the wait for early errors included, so stop() and running() on other
  // threads block until it returns.
  std::lock_guard lk(mu_);
  if (control_) return Error("already capturing");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows when the file is created
  auto path = dir / ("rec-" + random::uuid_v4() + ".wav");
  // Cleared here and not in stop(), so the error of a finished capture can still be read until the
  // next start.
  last_error_->clear();
  auto control = std::make_shared<Control>();
  LoopArgs args{path, last_error_, epoch_ms, std::move(pre_roll), control, opts_.host, opts_.clock};
  std::thread t([args = std::move(args)]() mutable {
    // Copied out first, because args is moved into capture_loop and both are needed after it
    // returns.
    auto control = args.control;
    auto slot = args.slot;
    Status st = capture_loop(std::move(args));
    // A failure after start() returned would otherwise go unseen; finalisation failures
    // have already been reported.
    if (control->mark_outcome(st) && !st.ok() && st.error().message() != "wav finalize")
      report_capture_error(*slot, "mic capture failed: " + st.error().chain());
  });
  // A start that fails leaves no track behind: nothing will ever refer to it, and it may
  // hold the whole pre-roll.
  auto failed = [&](Status st) {
    // The thread has to end before the file is removed, since it may still hold the writer; a
    // joinable std::thread would also terminate the program when destroyed.
    t.join();
    std::error_code rm;
    std::filesystem::remove(path, rm);
    return std::move(st).error();
  };
  // A working capture has no outcome until it is stopped, so a successful start takes the full
  // start_wait_ms. Just a failure comes back sooner.
  auto early = control->wait_result(opts_.start_wait_ms);
  if (early && !early->ok()) return failed(std::move(*early));
  control->mark_started();
  if (auto late = control->wait_result(0); late && !late->ok()) return failed(std::move(*late));
  control_ = std::move(control);
  thread_ = std::move(t);
  path_ = path;
  return path;
}

// The thread never takes mu_, so joining under the lock cannot deadlock, and it holds its own
// reference to the Control, so dropping ours first does no harm. The path is returned even when
// finalising failed; capture_error() tells about that. A second call finds nothing and returns
// nullopt.
std::optional<std::filesystem::path> AudioCapture::stop() {
  std::lock_guard lk(mu_);
  if (control_) control_->send_stop();
  control_.reset();
  if (thread_.joinable()) thread_.join();
  return std::exchange(path_, std::nullopt);
}

std::optional<std::string> AudioCapture::capture_error() const { return last_error_->get(); }

bool AudioCapture::running() const {
  std::lock_guard lk(mu_);
  return control_ != nullptr;
}

}  // namespace tq::audio
