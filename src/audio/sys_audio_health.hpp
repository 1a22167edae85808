#pragma once
// Health of the system audio track. Pure logic, no I/O, threads or locks:
// - SysLivenessWatchdog decides, once per capture-watchdog check, when to ask the helper for
//   a restart, when to give up and warn the user, and when the sound has come back;
// - sys_dead_spans finds, after the recording, the long stretches in which the track was
//   digitally dead.
// Levels are dBFS: 10·log10 of the mean squared sample; silence is minus infinity.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tq::sys_audio_health {

struct LivenessVerdict {
  enum class Kind { None, Restarting, Recovered, Dead };
  Kind kind = Kind::None;
  uint8_t attempt = 0;  // Restarting: the new attempt count; Dead: the attempts made
  uint64_t silent_for_ms = 0;
  bool operator==(const LivenessVerdict&) const = default;

  static LivenessVerdict none() { return {}; }
  static LivenessVerdict restarting(uint8_t attempt, uint64_t silent_for_ms) {
    return {Kind::Restarting, attempt, silent_for_ms};
  }
  static LivenessVerdict recovered(uint64_t silent_for_ms) { return {Kind::Recovered, 0, silent_for_ms}; }
  static LivenessVerdict dead(uint8_t attempts, uint64_t silent_for_ms) {
    return {Kind::Dead, attempts, silent_for_ms};
  }
  // "restarting", "recovered", "dead"; nothing for none (no event).
  const char* state_name() const;
};

// One per recording, fed every check (every 10 s) with both tracks' current levels. Times
// are milliseconds on one monotonic clock of the caller's choosing.
struct SysLivenessWatchdog {
  std::optional<uint64_t> sys_silent_since;
  std::optional<uint64_t> mic_silent_since;
  std::optional<uint64_t> last_restart_at;
  uint32_t mic_active_ticks = 0;
  bool sys_seen_alive = false;
  bool dead_reported = false;
  bool intervened = false;
  uint8_t attempts = 0;
  uint8_t max_attempts = 3;

  LivenessVerdict tick(uint64_t now_ms, float sys_dbfs, float mic_dbfs);
  // The user asked to try again: one more restart, and "dead" may be reported again.
  void grant_retry();
};

// Long silent stretches (at least 120 frames below -90 dBFS) after the first frame that
// carried sound (>= -60 dBFS), as (start_ms, end_ms) in time order. With frame_len = 16000
// (one second at 16 kHz) frame indices × 1000 are milliseconds.
std::vector<std::pair<uint64_t, uint64_t>> sys_dead_spans(std::span<const float> samples,
                                                          uint32_t frame_len);

}  // namespace tq::sys_audio_health
