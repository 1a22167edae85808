// Scripted stand-ins for the capture service, the clocks, standard input and the two output
// streams, so the whole helper runs in-process under a test's control.
#pragma once

#include "capture.hpp"
#include "commands.hpp"
#include "protocol.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace tq::sonvesta {

// A buffer that owns its samples. Each plane is a list of floats, or absent (no data).
struct FakeBuffer {
  OutputType type = OutputType::audio;
  std::optional<AudioFormat> format;
  MediaTime pts;
  int32_t list_status = 0;
  std::vector<std::optional<std::vector<float>>> planes;
  // Byte sizes to report instead of the planes' own (to make short planes); empty = own sizes.
  std::vector<std::size_t> plane_bytes;

  SampleBuffer view() const;
};

// A 48 kHz stereo float format, interleaved or planar.
AudioFormat stereo_format(bool planar, double rate = 48000);
// `frames` interleaved stereo frames; left = f(i), right = g(i).
FakeBuffer interleaved_buffer(MediaTime pts, std::size_t frames, const std::function<float(std::size_t)>& left,
                              const std::function<float(std::size_t)>& right, double rate = 48000);
// Planar stereo: two planes of `frames` samples.
FakeBuffer planar_buffer(MediaTime pts, std::size_t frames, const std::function<float(std::size_t)>& left,
                         const std::function<float(std::size_t)>& right, double rate = 48000);
// A presentation time in nanoseconds.
inline MediaTime ns_time(int64_t ns) { return {ns, 1'000'000'000}; }

class FakeCaptureService : public CaptureService {
 public:
  StartResult start_capture(const StreamConfiguration& config, StreamReceiver& receiver) override;

  // Scripted outcomes, used in order; when a queue is empty, the call succeeds.
  void fail_next_start(CaptureError error);
  void fail_next_stop(CaptureError error);
  // Runs at the start of every start_capture call (1 for the first), before its outcome; lets
  // a test act while a start is under way (e.g. a late stop notice of the old stream).
  void on_start(std::function<void(int start, StreamReceiver& receiver)> hook) { on_start_ = std::move(hook); }

  // What the running stream's queue would deliver; false when no stream is running.
  bool deliver(const FakeBuffer& buffer);
  // The running stream stops by itself with this error (the service's stop notice).
  bool stop_with_error(const CaptureError& error);

  int starts() const { return starts_; }
  int stops() const { return stops_; }
  bool running() const { return live_ != nullptr; }
  const std::vector<StreamConfiguration>& configs() const { return configs_; }

 private:
  class Stream;
  friend class Stream;
  std::deque<CaptureError> start_failures_;
  std::deque<CaptureError> stop_failures_;
  std::function<void(int, StreamReceiver&)> on_start_;
  Stream* live_ = nullptr;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<StreamConfiguration> configs_;
};

class ManualHostClock : public HostClock {
 public:
  MediaTime host_now() const override;
  int64_t wall_now_ns() const override;
  void set(int64_t host_ns, int64_t wall_ns);
  void advance_ns(int64_t ns);

 private:
  mutable std::mutex m_;
  int64_t host_ns_ = 1'000'000'000'000;
  int64_t wall_ns_ = 1'700'000'000'000'000'000;
};

// Standard input as a script: chunks of bytes, with actions run between reads (while the
// command loop waits for input, as buffers would arrive meanwhile).
class ScriptedInput : public CommandInput {
 public:
  using Step = std::variant<std::string, std::function<void()>>;
  explicit ScriptedInput(std::vector<Step> steps) : steps_(std::move(steps)) {}
  std::size_t read_some(char* buf, std::size_t size) override;

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

class RecordingOutput : public Output {
 public:
  void write_stdout(const void* data, std::size_t bytes) override;
  void write_stderr(std::string_view text) override;

  std::string out() const;
  std::string err() const;
  std::vector<std::string> err_lines() const;  // without their line feeds
  std::size_t stdout_writes() const;

 private:
  mutable std::mutex m_;
  std::string out_;
  std::string err_;
  std::size_t out_writes_ = 0;
};

}  // namespace tq::sonvesta
