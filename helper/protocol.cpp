/*
 * Builds the text sent on the two output streams and writes bytes to them in full. The functions
 * in line compose a message and pass it through tagged, which makes it a prefixed, terminated
 * line; header_line skips tagged, so the header carries no prefix. They only return strings, and
 * nothing is sent until a caller hands the text to an Output. FdOutput sends both streams through
 * write_all, which either delivers everything or ends the process, so its callers have no error to
 * handle.
 */
#include "protocol.hpp"

#include <cerrno>
#include <unistd.h>

namespace tq::sonvesta {

namespace {

// A single write may take only part of the data, so the loop moves p on and repeats: if 1000 of
// 4096 bytes go out, the next call offers the other 3096. Zero bytes means no call at all.
void write_all(int fd, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    ssize_t n = ::write(fd, p, bytes);
    // A signal that arrives before anything was written is no failure; the same bytes are offered
    // again.
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored in main, a closed reader shows up here as a negative result. _exit runs
    // no destructors, so it works from whichever thread was writing.
    if (n <= 0) _exit(1);
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

std::string num(int64_t v) { return std::to_string(v); }

// Adds the line feed itself, so a body must not bring its own.
std::string tagged(std::string body) {
  std::string s = "[sonvesta] ";
  s += body;
  s += '\n';
  return s;
}

}  // namespace

void FdOutput::write_stdout(const void* data, std::size_t bytes) { write_all(1, data, bytes); }
void FdOutput::write_stderr(std::string_view text) { write_all(2, text.data(), text.size()); }

// Channel count and sample format are fixed text, so the samples that follow must be mono 32-bit
// floats. A rate of 48000 and a t0us of 1500 give "AUDIO sr=48000 ch=1 fmt=f32 t0us=1500".
std::string header_line(int64_t rate, int64_t t0us) {
  return "AUDIO sr=" + num(rate) + " ch=1 fmt=f32 t0us=" + num(t0us) + "\n";
}

namespace line {
std::string capturing(int64_t ms) { return tagged("capturing +" + num(ms) + "ms"); }
// The parentheses round each ?: are needed because + binds tighter than the conditional.
std::string asbd(int64_t rate, int64_t channels, bool is_float, bool non_interleaved, int64_t bits,
                 int64_t bytes_per_frame) {
  return tagged("asbd sampleRate=" + num(rate) + " channels=" + num(channels) +
                " float=" + (is_float ? "true" : "false") +
                " nonInterleaved=" + (non_interleaved ? "true" : "false") +
                " bitsPerChannel=" + num(bits) + " bytesPerFrame=" + num(bytes_per_frame));
}
std::string first_buffer(int64_t ms_since_launch, int64_t latency_ms) {
  return tagged("first audio buffer +" + num(ms_since_launch) + "ms since launch (captured " +
                num(latency_ms) + "ms before delivery)");
}
std::string buffer_list_failed(int32_t status) {
  return tagged("GetAudioBufferList failed status=" + num(status));
}
std::string empty_buffer_list() { return tagged("empty/nil buffer list"); }
std::string interleaved_zero_frames() { return tagged("interleaved buffer has 0 frames"); }
std::string non_interleaved_zero_frames() { return tagged("non-interleaved buffer has 0 frames"); }
std::string mono_zero_frames() { return tagged("mono buffer has 0 frames"); }
// Both numbers are printed as given, so the caller must keep them consistent: 250 ms at 48 kHz
// goes with 12000 frames.
std::string gap_pad(int64_t gap_ms, int64_t frames) {
  return tagged("restart gap-pad " + num(gap_ms) + "ms (" + num(frames) + " frames)");
}
std::string gap_pad_contiguous() { return tagged("restart gap-pad 0ms (streams were contiguous)"); }
std::string audio_buffers(int64_t buffers, int64_t last_frames, int64_t total_frames) {
  return tagged("audio buffers=" + num(buffers) + " lastFrames=" + num(last_frames) +
                " totalFrames=" + num(total_frames));
}
std::string stream_stopped(std::string_view description, int64_t total_frames) {
  // The view becomes a std::string first because a literal and a string_view cannot be joined with
  // +.
  return tagged("stream stopped: " + std::string(description) + " (totalFrames=" + num(total_frames) + ")");
}
std::string restart_requested(int64_t total_frames) {
  return tagged("restart requested (totalFrames=" + num(total_frames) + ")");
}
std::string restart_old_stop_failed(std::string_view error) {
  return tagged("restart: old stopCapture threw " + std::string(error) + " (continuing)");
}
std::string restart_ok(int64_t ms) { return tagged("restart ok in " + num(ms) + "ms"); }
std::string restart_failed(std::string_view error) { return tagged("restart FAILED: " + std::string(error)); }
std::string restart_recovered() { return tagged("restart recovered on second try"); }
std::string unknown_command(std::string_view command) {
  return tagged("unknown command " + std::string(command));
}
std::string stopped(int64_t total_frames) { return tagged("stopped (totalFrames=" + num(total_frames) + ")"); }
std::string error(std::string_view error) { return tagged("error: " + std::string(error)); }
std::string dryrun_restart(int64_t count) { return tagged("dryrun restart #" + num(count)); }
std::string dryrun_done(int64_t count) { return tagged("dryrun done (restarts=" + num(count) + ")"); }
}  // namespace line

}  // namespace tq::sonvesta
