#pragma once
// The microphone track: the default input device recorded into "rec-<uuid>.wav" (16 kHz
// mono 16-bit) in the recordings folder, with time zero at the session epoch. Without a
// pre-roll, silence fills the gap from the epoch to the first device buffer (at most 30 s);
// with one, the pre-roll comes first and the file starts that much earlier.
//
// One instance per process. start() and stop() are meant to be called one at a time (the
// command layer holds a lock around them); the internal lock only keeps the fields sane.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_input.hpp"
#include "tracks/wav_writer.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace tq::audio {

// The first stream or finalisation error of the current capture.
class CaptureErrorSlot {
 public:
  std::optional<std::string> get() const;
  void clear();
  // Stores the text only when the slot is empty; true when it was stored.
  bool set_if_empty(std::string text);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};
using ErrorSlotPtr = std::shared_ptr<CaptureErrorSlot>;

// "[audio] " + message on standard error, an "audio-capture" record in the error journal,
// and the message kept in the slot when it is the capture's first error.
void report_capture_error(CaptureErrorSlot& slot, std::string_view message);

// The track's writer, shared between the capture thread and the device callback; emptied
// when it is finalised so no late callback writes into a closed file.
struct SharedWriter {
  std::mutex mu;
  std::optional<wav_writer::WavWriter> writer;
  bool head_padded = false;  // guarded by mu
};

// The per-buffer write step. On the first buffer only, silence is written first so that
// the buffer's start lies at (now - epoch): elapsed minus the buffer's own length, capped
// at 30 s. Write failures are ignored (samples lost, capture goes on).
void write_input_samples(SharedWriter& shared, std::span<const int16_t> samples,
                         int64_t epoch_ms, Clock& clock);

// Float conversions of device samples: s / 32768, (u - 32768) / 32768, f unchanged.
void to_f32(const audio_input::InputBuffer& in, std::vector<float>& out);

// The default input device and the configuration every microphone stream opens it with:
// its own, raised to at least 16 kHz (below that the resampler would pass samples through
// at the device's rate and the track would play too fast; the sound server converts up
// instead), in a sample format to_f32 reads. Fails "no default input device",
// "default_input_config failed: ..." or "unsupported sample format {}".
struct DefaultInput {
  std::shared_ptr<audio_input::InputDevice> device;
  audio_input::StreamConfig config;
};
Result<DefaultInput> default_input(audio_input::AudioHost& host);

struct CaptureOptions {
  std::shared_ptr<audio_input::AudioHost> host;  // nothing: the platform's default host
  std::shared_ptr<Clock> clock;                  // nothing: the system clock
  int64_t start_wait_ms = 3000;                  // how long start() watches for early errors
};

class AudioCapture {
 public:
  AudioCapture();
  explicit AudioCapture(CaptureOptions opts);
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  // Starts recording into a new track in `dir`; answers its path. Errors of the first
  // start_wait_ms (no device, bad configuration, unsupported format, stream failures,
  // file creation) fail the start and leave the capture idle. epoch_ms is Unix ms.
  Result<std::filesystem::path> start(const std::filesystem::path& dir, int64_t epoch_ms,
                                      std::optional<std::vector<int16_t>> pre_roll);
  // Stops, finalises the file and answers its path; nothing when idle.
  std::optional<std::filesystem::path> stop();
  std::optional<std::string> capture_error() const;
  bool running() const;

  struct Control;

 private:
  CaptureOptions opts_;
  ErrorSlotPtr last_error_ = std::make_shared<CaptureErrorSlot>();
  mutable std::mutex mu_;
  std::shared_ptr<Control> control_;  // present exactly while running
  std::thread thread_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace tq::audio
