/*
 * Combines live microphone samples with the meeting app's mute state to decide when to warn the
 * user. On each tick the worker appends new samples to a ring, measures the newest frames, checks
 * if need be whether the voice is the owner's, and passes the result to GuardCore::tick(). Alerts
 * are confirmed against a second mute reading before they go out. The core is shared with other
 * holders, so it is touched under its lock, while slow work such as embedding and notifying stays
 * outside it.
 */
#include "awareness/mute_guard.hpp"

#include <cmath>

#include "core/diagnostics.hpp"
#include "platform/session_bus.hpp"
#include "speakers/diarizer.hpp"
#include "util/log.hpp"

namespace tq::mute_guard {

namespace {
// Clamps at zero so that a clock stepping back reads as no time elapsed; a wrapped difference
// would look huge and pass every spacing test.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

const char* kind_text(GuardDecision d) { return d == GuardDecision::MutedTalk ? "muted_talk" : "unmuted_noise"; }
}  // namespace

WindowStats analyze_window(std::span<const float> samples) {
  WindowStats s;
  size_t frames = std::min(samples.size() / kFrame, kWindowFrames);
  s.frames = static_cast<uint32_t>(frames);
  // Aligns frames to the newest sample, so leftovers are skipped at the front: 17000 samples give
  // 10 frames starting at index 1000.
  const float* base = samples.data() + (samples.size() - frames * kFrame);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t i = 0; i < kFrame; ++i) {
      float x = base[f * kFrame + i];
      sum += x * x;
    }
    float rms = std::sqrt(sum / static_cast<float>(kFrame));
    // Skips digital silence before the logarithm, which has no finite value at zero.
    if (rms <= 1e-9f) continue;
    float db = 20.0f * std::log10(rms);
    // Levels are relative to an amplitude of 1.0, so -42 dB is an RMS near 0.008 and -50 dB near
    // 0.003. A loud frame also counts as active.
    if (db >= -42.0f) ++s.loud;
    if (db >= -50.0f) ++s.active;
  }
  return s;
}

// An episode starts when the state flips between muted and unmuted. Unknown readings leave
// last_state alone, so muted, unknown, muted is still one episode and cannot alert twice.
GuardDecision GuardCore::tick(uint64_t now, uint8_t state, bool owner_talking, bool noise) {
  if (state == kMuted) {
    unknown_reported = false;
    // last_state holds 1 for muted whereas kMuted is 0, so the two encodings must not be compared
    // directly.
    if (last_state != 1) {
      last_state = 1;
      ++muted_episodes;
    }
    noise_since.reset();
    // Spacing also applies across episodes: after an alert at 100000, talking in a new muted
    // episode is held at 120000 and can alert from 130000. A held alert is not recorded, so a
    // later tick may still raise it.
    if (!owner_talking || snoozed || last_muted_alert_episode == muted_episodes ||
        (last_muted_alert_at && sat_sub(now, *last_muted_alert_at) < kMutedSpacingMs))
      return GuardDecision::Nothing;
    last_muted_alert_episode = muted_episodes;
    last_muted_alert_at = now;
    return GuardDecision::MutedTalk;
  }
  if (state == kUnmuted) {
    unknown_reported = false;
    if (last_state != 0) {
      last_state = 0;
      ++unmuted_episodes;
    }
    // The noise run must be unbroken; a single tick with the owner talking or without noise
    // restarts it.
    if (owner_talking || !noise) {
      noise_since.reset();
      return GuardDecision::Nothing;
    }
    if (!noise_since) {
      noise_since = now;
      return GuardDecision::Nothing;
    }
    if (sat_sub(now, *noise_since) < kNoiseRunMs) return GuardDecision::Nothing;
    // A run held back here keeps its start, so it can fire on the first noisy tick after the
    // spacing has passed.
    if (snoozed || last_unmuted_alert_episode == unmuted_episodes ||
        (last_unmuted_alert_at && sat_sub(now, *last_unmuted_alert_at) < kNoiseSpacingMs))
      return GuardDecision::Nothing;
    last_unmuted_alert_episode = unmuted_episodes;
    last_unmuted_alert_at = now;
    noise_since.reset();
    return GuardDecision::UnmutedNoise;
  }
  noise_since.reset();
  // Reports the unknown state once, until a muted or unmuted reading rearms it.
  if (unknown_reported) return GuardDecision::Nothing;
  unknown_reported = true;
  return GuardDecision::MuteUnknown;
}

MuteGuardSession::~MuteGuardSession() { stop_worker(); }

void MuteGuardSession::stop_worker() {
  // The flag must be raised before the join, or the join would wait on a loop that has no reason
  // to end. A moved-from session has a null flag and a thread that is not joinable, hence both
  // checks.
  if (stop) stop->request_stop();
  if (worker && worker->joinable()) worker->join();
  worker.reset();
  // The old flag stays raised for good, so a later worker needs a new one.
  stop = std::make_shared<StopFlag>();
}

void emit_guard_status(EventSink& sink, bool armed, const std::optional<std::string>& reason, const GuardCore& core) {
  Json p = Json::object();
  p["armed"] = armed;
  p["reason"] = reason ? Json(*reason) : Json(nullptr);
  p["snoozed"] = core.snoozed;
  p["not_me_count"] = core.not_me_count;
  sink.emit("muteguard://status", p);
}

// Upper bounds are exclusive: 1000 ms falls in "1_2s" and 5000 ms in "gt5s".
const char* latency_bucket(uint64_t ms) {
  if (ms < 1000) return "lt1s";
  if (ms < 2000) return "1_2s";
  if (ms < 5000) return "2_5s";
  return "gt5s";
}

void worker_loop(WorkerParams p) {
  Clock& clock = *p.clock;
  log("[mute-guard] ", "worker started (tick {}ms, owner bar {:.2f})", kTickMs, kOwnerBar);
  // Taking the current count as baseline means a meeting detected before the start does not reset
  // the core.
  uint64_t seen_meetings = p.watcher->meetings_detected.load();
  std::vector<float> ring;
  uint64_t offset = 0;
  std::optional<bool> owner_state;
  uint64_t next_check = 0, voice_started = 0;
  bool voice_present = false;
  std::vector<uint64_t> durations;

  for (;;) {
    bool stopped = false;
    // Five sleeps of 50 ms make one 250 ms tick, with the stop flag checked before each.
    for (int i = 0; i < kSteps && !stopped; ++i) {
      if (p.stop->stop_requested()) stopped = true;
      else clock.sleep_for(kStepMs, p.stop.get());
    }
    if (stopped) break;
    const uint64_t now = meeting_watcher::now_ms(clock);

    uint64_t detected = p.watcher->meetings_detected.load();
    if (detected != seen_meetings) {
      {
        std::lock_guard<std::mutex> lk(p.core->mu);
        // Replacing the whole core also forgets alert episodes and spacing, so the new meeting can
        // alert at once.
        p.core->value = GuardCore{};
        emit_guard_status(*p.sink, true, std::nullopt, p.core->value);
      }
      log("[mute-guard] ", "new meeting detected — snooze/misfire state reset");
      seen_meetings = detected;
    }

    auto pcm = p.read_mic(p.mic_wav, offset);
    if (!pcm.ok()) {
      // Failures stay out of the log until some samples have been read. The offset is unchanged,
      // so the next tick retries from the same sample.
      if (offset != 0) log("[mute-guard] ", "mic read failed: {}", pcm.error().chain());
      continue;
    }
    offset = pcm->next_sample;
    ring.insert(ring.end(), pcm->samples.begin(), pcm->samples.end());
    // 32000 samples cover both the 16000 of the level window and the 19200 of an owner check.
    if (ring.size() > kRingMax) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(kRingMax));

    WindowStats stats = analyze_window(ring);
    bool voice = stats.frames == kWindowFrames && stats.loud >= 5;
    bool owner_talking = false;
    if (voice) {
      if (!voice_present) voice_started = now;
      // The embedding result is reused between checks, even across a pause in speech: an owner
      // match at 10000 holds until 13000, a mismatch until 12000.
      if (!owner_state || now >= next_check) {
        size_t n = std::min(ring.size(), kOwnerSamples);
        std::span<const float> chunk(ring.data() + ring.size() - n, n);
        int64_t t0 = clock.mono_ms();
        auto emb = p.embed(chunk);
        uint64_t took = static_cast<uint64_t>(std::max<int64_t>(0, clock.mono_ms() - t0));
        bool owner = false;
        // A failed embedding leaves owner false and is cached like a mismatch, so it cannot raise
        // a muted alert.
        if (!emb.ok()) {
          log("[mute-guard] ", "embed failed (fail-quiet): {}", emb.error().chain());
        } else {
          float cos = diarizer::cosine_sim(*emb, p.owner_embedding);
          owner = cos >= kOwnerBar;
          log("[mute-guard] ", "owner check: cos={:.4f} -> {} ({}ms)", cos, owner ? "OWNER" : "not owner", took);
        }
        durations.push_back(took);
        next_check = now + (owner ? kOwnerRecheckMs : kOtherRecheckMs);
        owner_state = owner;
        owner_talking = owner;
      } else {
        owner_talking = *owner_state;
      }
      voice_present = true;
    } else {
      voice_present = false;
    }

    auto reading = p.watcher->fresh_mute(now);
    uint8_t state = !reading ? kUnknown : reading->muted ? kMuted : kUnmuted;
    // Sound counts as noise whenever it is not attributed to the owner, other people's speech
    // included.
    bool noise = stats.frames == kWindowFrames && stats.active >= 5 && !owner_talking;

    GuardDecision d;
    {
      std::lock_guard<std::mutex> lk(p.core->mu);
      d = p.core->value.tick(now, state, owner_talking, noise);
    }

    if (d == GuardDecision::Nothing) continue;
    if (d == GuardDecision::MuteUnknown) {
      log("[mute-guard] ", "mute state unknown — standing down for now");
      std::lock_guard<std::mutex> lk(p.core->mu);
      emit_guard_status(*p.sink, true, std::string("mute_unknown"), p.core->value);
      continue;
    }
    // The embedding may have taken a while, so the state is read again. The core has already
    // recorded the alert, so a suppressed one still uses up its episode.
    auto again = p.watcher->fresh_mute(meeting_watcher::now_ms(clock));
    bool want_muted = d == GuardDecision::MutedTalk;
    if (!again || again->muted != want_muted) {
      log("[mute-guard] ", "{} suppressed: mute state changed at fire time", kind_text(d));
      continue;
    }
    auto active = p.watcher->active_meeting();
    std::string app_name =
        active && *active != meeting_watcher::MeetingApp::None ? meeting_watcher::app_display_name(*active) : "your meeting app";
    // Measured from the tick where the current stretch of voice began; noise alerts report 0.
    uint64_t latency = want_muted ? sat_sub(now, voice_started) : 0;
    std::string title = want_muted ? "You're on mute" : "You're unmuted";
    std::string body = want_muted
                           ? fmt::format("You're talking, but {} has you muted.", app_name)
                           : fmt::format("{} is picking up background noise and you don't seem to be talking.", app_name);
    log("[mute-guard] ", "ALERT {} ({}ms from onset): {}", kind_text(d), latency, body);
    // A missing notifier becomes an ordinary failure, and the event below is emitted either way.
    Status shown = p.notifier ? p.notifier->notify(title, body) : Status(make_error("no notifier"));
    if (!shown.ok()) log("[mute-guard] ", "notification failed (in-app banner only): {}", shown.error().chain());
    Json alert = Json::object();
    alert["kind"] = kind_text(d);
    alert["app_name"] = app_name;
    alert["t_ms"] = meeting_watcher::now_ms(clock);
    p.sink->emit("muteguard://alert", alert);
    (void)diagnostics::record_activation_event("mute_guard_fired",
                                               fmt::format("kind={} latency={}", kind_text(d), latency_bucket(latency)));
  }

  // Keeps the average below from dividing by zero.
  if (durations.empty()) {
    log("[mute-guard] ", "worker stopped (no owner checks ran)");
  } else {
    uint64_t sum = 0, max = 0;
    for (uint64_t d : durations) {
      sum += d;
      max = std::max(max, d);
    }
    log("[mute-guard] ", "worker stopped ({} owner checks, embed avg {}ms max {}ms)", durations.size(),
        sum / durations.size(), max);
  }
}

Json MuteGuardStatus::to_json() const {
  Json j = Json::object();
  j["enabled"] = enabled;
  j["voiceprint_enrolled"] = voiceprint_enrolled;
  j["watcher_enabled"] = watcher_enabled;
  j["armable"] = armable;
  j["armed"] = armed;
  j["arm_block"] = arm_block ? Json(*arm_block) : Json(nullptr);
  j["snoozed"] = snoozed;
  j["not_me_count"] = not_me_count;
  j["notification_permission"] = notification_permission;
  return j;
}

std::optional<std::filesystem::path> settings_path(const std::filesystem::path& data_dir) {
  // Without this an empty directory would give a path relative to the working directory.
  if (data_dir.empty()) return std::nullopt;
  return data_dir / kSettingsFile;
}

bool load_settings(const std::filesystem::path& path) { return meeting_watcher::load_settings(path); }

std::string notification_permission() {
  return session_bus::name_has_owner("org.freedesktop.Notifications") ? "granted" : "unknown";
}

std::string mute_guard_request_notification() { return notification_permission(); }

Status mute_guard_open_notification_settings() {
  log("[mute-guard] ", "notifications need no permission on this desktop; nothing to open");
  return ok();
}

}  // namespace tq::mute_guard
