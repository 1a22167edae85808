#pragma once
// Audio input: the default input device, its default configuration, and input streams that
// hand interleaved buffers to a data callback on the platform's audio thread and report
// stream failures to an error callback.
//
// On Linux the host is PulseAudio (which PipeWire also serves). The sound server converts
// formats and rates for us, so its devices offer 32-bit float at the source's own rate and
// channel count, and a stream may ask for any rate. A stream stays on the device it was
// opened on (the desktop cannot move it); one that fails, or whose device goes away, is
// reported as the device going away. Holes the server reports reach the data callback as
// silence. A speaker monitor is never taken as the default input.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tq::audio_input {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// The short name: "I16", "U16", "F32", ...
const char* sample_format_name(SampleFormat f);

struct StreamConfig {
  uint32_t sample_rate = 48000;
  uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One buffer of interleaved samples in the stream's format.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;  // all channels counted
};

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// Built paused. Once the stream is destroyed no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::string name() const = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when there is no input device (or no sound server, or one that does not answer
  // within 5 s).
  virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

// The PulseAudio host. `source` names the device to record instead of the server's default
// source (a source name or "@DEFAULT_MONITOR@"); nothing means the default source.
std::shared_ptr<AudioHost> pulse_host(std::optional<std::string> source = std::nullopt);
// The platform's default host.
std::shared_ptr<AudioHost> default_host();

}  // namespace tq::audio_input
