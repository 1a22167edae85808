// The wire side of sonvesta: the header line, the diagnostic lines on standard error and the
// two output streams they go to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tq::sonvesta {

// Standard output (header and samples) and standard error (diagnostic lines).
class Output {
 public:
  virtual ~Output() = default;
  virtual void write_stdout(const void* data, std::size_t bytes) = 0;
  virtual void write_stderr(std::string_view text) = 0;
};

// Writes to file descriptors 1 and 2. A failed write means the reader is gone: the process ends
// at once, without a message, with status 1.
class FdOutput : public Output {
 public:
  void write_stdout(const void* data, std::size_t bytes) override;
  void write_stderr(std::string_view text) override;
};

// "AUDIO sr=<rate> ch=1 fmt=f32 t0us=<t0>\n"
std::string header_line(int64_t rate, int64_t t0us);

// The diagnostic lines, each with its "[sonvesta] " prefix and final line feed.
namespace line {
std::string capturing(int64_t ms);
std::string asbd(int64_t rate, int64_t channels, bool is_float, bool non_interleaved, int64_t bits,
                 int64_t bytes_per_frame);
std::string first_buffer(int64_t ms_since_launch, int64_t latency_ms);
std::string buffer_list_failed(int32_t status);
std::string empty_buffer_list();
std::string interleaved_zero_frames();
std::string non_interleaved_zero_frames();
std::string mono_zero_frames();
std::string gap_pad(int64_t gap_ms, int64_t frames);
std::string gap_pad_contiguous();
std::string audio_buffers(int64_t buffers, int64_t last_frames, int64_t total_frames);
std::string stream_stopped(std::string_view description, int64_t total_frames);
std::string restart_requested(int64_t total_frames);
std::string restart_old_stop_failed(std::string_view error);
std::string restart_ok(int64_t ms);
std::string restart_failed(std::string_view error);
std::string restart_recovered();
std::string unknown_command(std::string_view command);
std::string stopped(int64_t total_frames);
std::string error(std::string_view error);
std::string dryrun_restart(int64_t count);
std::string dryrun_done(int64_t count);
}  // namespace line

}  // namespace tq::sonvesta
