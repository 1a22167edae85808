// The capture service on Linux: a PulseAudio record stream on the monitor of the default
// output device. Works with PulseAudio and with PipeWire's Pulse server.
#pragma once

#include "capture.hpp"

namespace tq::sonvesta {

class PulseCaptureService : public CaptureService {
 public:
  explicit PulseCaptureService(const HostClock& clock) : clock_(clock) {}
  StartResult start_capture(const StreamConfiguration& config, StreamReceiver& receiver) override;

 private:
  const HostClock& clock_;
};

}  // namespace tq::sonvesta
