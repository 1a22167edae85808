// The capture service seen by sonvesta: streams of audio buffers with presentation times on the
// host clock, and a notice when a stream stops by itself. PulseAudio implements it for real; a
// scripted fake stands in for it in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tq::sonvesta {

// A point on the host clock as a rational number of seconds (value / timescale); a timescale of
// 0 or less marks an invalid time.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid() const { return timescale > 0; }
};

// Describes a buffer's samples the way the capture path reads them.
struct AudioFormat {
  double sample_rate = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};
inline constexpr uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 0x20;

enum class OutputType { audio, screen };

// One buffer of sample bytes; data may be null (a plane without data).
struct AudioPlane {
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// What the service delivers. The planes point into memory that stays valid for the callback.
struct SampleBuffer {
  OutputType type = OutputType::audio;
  std::optional<AudioFormat> format;
  MediaTime pts;
  int32_t list_status = 0;  // non-zero: the samples could not be obtained
  std::vector<AudioPlane> planes;
};

struct CaptureError {
  std::string domain;
  int code = 0;
  std::string description;  // short, human-readable
  std::string details;      // may be empty
  // The error as a whole: domain, code, description and details.
  std::string full() const;
};

struct StreamConfiguration {
  int sample_rate = 48000;
  int channel_count = 2;
  bool excludes_current_process_audio = true;
};

// Receives the buffers and the stop notice of every stream the process creates.
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  virtual void on_sample_buffer(const SampleBuffer& buffer) = 0;
  virtual void on_stream_stopped(const CaptureError& error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Stops the capture and waits for the service; a stream that is no longer running fails.
  virtual std::optional<CaptureError> stop_capture() = 0;
};

using StartResult = std::variant<std::unique_ptr<CaptureStream>, CaptureError>;

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Builds and starts one stream whose buffers and stop notice go to the receiver.
  virtual StartResult start_capture(const StreamConfiguration& config, StreamReceiver& receiver) = 0;
};

// The host clock (monotonic, what presentation times are measured on) and the wall clock.
class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual MediaTime host_now() const = 0;
  virtual int64_t wall_now_ns() const = 0;  // since the Unix epoch
};

// CLOCK_MONOTONIC and CLOCK_REALTIME.
class SystemHostClock : public HostClock {
 public:
  MediaTime host_now() const override;
  int64_t wall_now_ns() const override;
};

// The error of a missing output device (there is nothing whose sound could be captured).
CaptureError no_output_device_error();

}  // namespace tq::sonvesta
