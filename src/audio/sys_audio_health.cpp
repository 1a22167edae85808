/*
 * Judges from level readings whether the far side's sound has died, and finds dead stretches in
 * finished samples. tick() first updates what it remembers of both tracks, then either closes a
 * silent stretch or measures it against limits that depend on the microphone. grant_retry()
 * reopens a watchdog that has used up its restarts. Both change the same fields without a lock, so
 * the caller must not run them at once on one object. sys_dead_spans() shares no state with them.
 */
#include "audio/sys_audio_health.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace tq::sys_audio_health {

namespace {
constexpr float kAliveDb = -60.0f;
constexpr float kSilentDb = -90.0f;
constexpr float kMicActiveDb = -50.0f;
constexpr uint64_t kCorroboratedRestartMs = 30'000, kCorroboratedDeadMs = 90'000;
constexpr uint64_t kMicSilentNeededMs = 60'000;
constexpr uint64_t kUncorroboratedRestartMs = 90'000, kUncorroboratedDeadMs = 240'000;
constexpr uint64_t kRestartSpacingMs = 20'000;
constexpr uint8_t kDefaultAttempts = 3;

// Answers 0 if the clock reads earlier than the stored time, where a plain subtraction would wrap
// to a huge span.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
}  // namespace

const char* LivenessVerdict::state_name() const {
  switch (kind) {
    case Kind::Restarting: return "restarting";
    case Kind::Recovered: return "recovered";
    case Kind::Dead: return "dead";
    case Kind::None: break;
  }
  return nullptr;
}

LivenessVerdict SysLivenessWatchdog::tick(uint64_t now_ms, float sys_dbfs, float mic_dbfs) {
  // Stays set for good. A level between -90 and -60 ends a silence but does not count as a first
  // sign of life.
  if (sys_dbfs >= kAliveDb) sys_seen_alive = true;
  if (mic_dbfs < kSilentDb) {
    if (!mic_silent_since) mic_silent_since = now_ms;
  } else {
    mic_silent_since.reset();
  }
  // Sound present (or a level that is not a number): the silent stretch, if any, is over.
  if (!(sys_dbfs < kSilentDb)) {
    // Saved before the resets, which would lose the length of the silence. Recovery is reported if
    // a restart or a dead verdict came before it.
    const auto was_since = sys_silent_since;
    const bool was_intervened = intervened;
    sys_silent_since.reset();
    last_restart_at.reset();
    mic_active_ticks = 0;
    attempts = 0;
    max_attempts = kDefaultAttempts;
    dead_reported = false;
    intervened = false;
    if (!was_intervened) return LivenessVerdict::none();
    return LivenessVerdict::recovered(was_since ? since(now_ms, *was_since) : 0);
  }
  // A far side that has not made any sound yet is not judged.
  if (!sys_seen_alive) return LivenessVerdict::none();
  uint64_t silent_for = 0;
  if (sys_silent_since) silent_for = since(now_ms, *sys_silent_since);
  else sys_silent_since = now_ms;
  // Counted over the whole silent stretch, not in a row.
  if (mic_dbfs >= kMicActiveDb) ++mic_active_ticks;

  uint64_t restart_after = 0, dead_after = 0;
  if (mic_active_ticks >= 2) {
    // People talk on this side while nothing comes from the far side.
    restart_after = kCorroboratedRestartMs;
    dead_after = kCorroboratedDeadMs;
  } else if (mic_dbfs < kSilentDb && mic_silent_since &&
             since(now_ms, *mic_silent_since) >= kMicSilentNeededMs) {
    // Both tracks dead (the whole machine muted, say): judged far more patiently.
    restart_after = kUncorroboratedRestartMs;
    dead_after = kUncorroboratedDeadMs;
  } else {
    return LivenessVerdict::none();
  }

  // With checks every 10 s, silence from 0 s and an active microphone, restarts come at 30, 50 and
  // 70 s and the dead verdict at 90 s.
  if (silent_for >= restart_after && attempts < max_attempts &&
      (!last_restart_at || since(now_ms, *last_restart_at) >= kRestartSpacingMs)) {
    ++attempts;
    last_restart_at = now_ms;
    intervened = true;
    return LivenessVerdict::restarting(attempts, silent_for);
  }
  if (!dead_reported && silent_for >= dead_after && attempts >= max_attempts) {
    dead_reported = true;
    intervened = true;
    return LivenessVerdict::dead(attempts, silent_for);
  }
  return LivenessVerdict::none();
}

// Clearing last_restart_at lets the next check restart without waiting out the spacing. The limit
// stops at 255 instead of wrapping to 0.
void SysLivenessWatchdog::grant_retry() {
  max_attempts = max_attempts == 255 ? 255 : static_cast<uint8_t>(max_attempts + 1);
  dead_reported = false;
  last_restart_at.reset();
}

std::vector<std::pair<uint64_t, uint64_t>> sys_dead_spans(std::span<const float> samples,
                                                          uint32_t frame_len) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (samples.empty() || frame_len == 0 || samples.size() < frame_len) return spans;
  const size_t n = samples.size() / frame_len;
  std::vector<bool> silent(n);
  std::optional<size_t> first_alive;
  for (size_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    const float* p = samples.data() + f * frame_len;
    for (uint32_t i = 0; i < frame_len; ++i) sum += p[i] * p[i];
    const float mean = sum / static_cast<float>(frame_len);
    const float db = mean <= 0.0f ? -std::numeric_limits<float>::infinity() : 10.0f * std::log10(mean);
    silent[f] = db < -90.0f;
    if (!first_alive && db >= -60.0f) first_alive = f;
  }
  if (!first_alive) return spans;
  size_t f = 0;
  while (f < n) {
    if (!silent[f]) {
      ++f;
      continue;
    }
    size_t e = f;
    while (e < n && silent[e]) ++e;
    // e is one past the last silent frame: frames 10 to 129 make 120 and give (10000, 130000).
    // Silence before the first sound is left out.
    if (f > *first_alive && e - f > 119) spans.emplace_back(f * 1000ull, e * 1000ull);
    f = e;
  }
  return spans;
}

}  // namespace tq::sys_audio_health
