// The one writer of a sonvesta process: writes the header once, mixes every audio buffer to one
// channel of floats, pads the hole a restart leaves with zeros and keeps the counters.
#pragma once

#include "capture.hpp"
#include "protocol.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tq::sonvesta {

// Why a buffer's samples were not mixed.
enum class MixFailure { none, empty_list, interleaved_zero, non_interleaved_zero, mono_zero };

// Mixes the planes of one buffer to mono; every sample is read as a native 32-bit float
// whatever the format claims. `raw_channels` is the format's channel count as given (0 counts
// as 1 where a divisor is needed).
MixFailure mix_to_mono(const std::vector<AudioPlane>& planes, bool non_interleaved, uint32_t raw_channels,
                       std::vector<float>& out);

// Ends the process with a status (the stop notice of a stream that failed outside a restart).
using ExitFn = std::function<void(int)>;

class AudioWriter : public StreamReceiver {
 public:
  AudioWriter(int64_t launch_ns, Output& out, const HostClock& clock, ExitFn exit_process);

  void beginRestart();
  void endRestart(bool succeeded);
  int64_t framesEmitted();

  void on_sample_buffer(const SampleBuffer& buffer) override;
  void on_stream_stopped(const CaptureError& error) override;

 private:
  // Where the next buffer should begin: (num / den) seconds on the host clock.
  struct Expected {
    bool valid = false;
    __int128 num = 0;
    __int128 den = 1;
  };

  Output& out_;
  const HostClock& clock_;
  ExitFn exit_;
  const int64_t launch_ns_;

  std::mutex lock_;
  bool headerWritten_ = false;
  int64_t audioBufferCount_ = 0;
  int64_t totalFramesEmitted_ = 0;
  bool loggedFormat_ = false;
  bool restarting_ = false;
  bool awaitingRestartGap_ = false;
  std::optional<Expected> nextExpectedPTS_;
};

}  // namespace tq::sonvesta
