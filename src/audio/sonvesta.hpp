#pragma once
// The system track: the sonvesta helper captures what the machine plays and streams it on
// its standard output (one "AUDIO sr=… ch=1 fmt=f32 t0us=…" header line, then raw
// little-endian f32 mono samples). The client resamples that to "sys-<uuid>.wav" (16 kHz
// mono 16-bit) in the recordings folder, aligned to the session epoch like the microphone
// track, and forwards the helper's standard error into our log.
//
// Pipes are close-on-exec and SIGPIPE is ignored, so closing the helper's input always
// reaches it (its stop request) and a dead helper cannot take us down with it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio.hpp"
#include "platform/child.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace tq::sonvesta {

// The helper's path in the build tree, fixed when the application is built.
std::optional<std::string> default_build_path();

struct SonvestaOptions {
  std::optional<std::string> build_path = default_build_path();
  std::string name = "sonvesta";
  std::shared_ptr<Clock> clock;  // nothing: the system clock
  // How long stop() waits for the helper after closing its input before killing it.
  int64_t stop_wait_ms = 5000;
};

struct ReaderArgs {
  std::shared_ptr<platform::Child> child;  // keeps the output pipe open
  std::filesystem::path path;
  audio::ErrorSlotPtr slot;
  std::shared_ptr<std::atomic<bool>> stopping;
  // Set by stop() after it had to kill the helper: the reader then gives up on a pipe that
  // something else (a grandchild) may still hold open.
  std::shared_ptr<std::atomic<bool>> abandon;
  int64_t epoch_ms = 0;
  uint64_t pre_roll_len = 0;
  std::shared_ptr<Clock> clock;
};

// The reader thread's body: header, lead silence, head pad, then the resampled stream
// until end of stream; reports through audio::report_capture_error.
void reader_loop(ReaderArgs args);
// reader_loop's work on a descriptor of the helper's output (args.child is not used), so the
// stream can be read from a file too; errors are answered instead of reported.
Status read_stream(int fd, const ReaderArgs& args);
// Copies each line of the helper's standard error into the log as "[sonvesta] " + line.
void forward_stderr(std::shared_ptr<platform::Child> child);

class SonvestaCapture {
 public:
  SonvestaCapture();
  explicit SonvestaCapture(SonvestaOptions opts);
  SonvestaCapture(const SonvestaCapture&) = delete;
  SonvestaCapture& operator=(const SonvestaCapture&) = delete;
  ~SonvestaCapture();

  // Starts the helper; success only means it runs (stream errors come through
  // capture_error()). pre_roll_len: 16 kHz samples the microphone track starts with.
  Result<std::filesystem::path> start(const std::filesystem::path& dir, int64_t epoch_ms,
                                      uint64_t pre_roll_len);
  // Closes the helper's input, waits for it (killing it after stop_wait_ms), joins the
  // reader (which finalises the track) and answers the path; nothing when idle.
  std::optional<std::filesystem::path> stop();
  Status request_restart();
  std::optional<std::string> capture_error() const;
  bool running() const;

 private:
  SonvestaOptions opts_;
  audio::ErrorSlotPtr last_error_ = std::make_shared<audio::CaptureErrorSlot>();
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> abandon_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Child> child_;
  std::thread reader_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace tq::sonvesta
