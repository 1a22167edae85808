#pragma once
// Dezo Dovid: during a recording, warns the user who talks while the meeting app has them
// muted, or who leaves the microphone open on background noise.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "awareness/meeting_watcher.hpp"
#include "platform/shell_ports.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tq::mute_guard {

inline constexpr int64_t kTickMs = 250, kStepMs = 50;
inline constexpr int kSteps = 5;
inline constexpr size_t kFrame = 1600, kWindowFrames = 10, kRingMax = 32000, kOwnerSamples = 19200;
inline constexpr float kOwnerBar = 0.45f;
inline constexpr uint64_t kOwnerRecheckMs = 3000, kOtherRecheckMs = 2000;
inline constexpr uint64_t kNoiseRunMs = 10000, kMutedSpacingMs = 30000, kNoiseSpacingMs = 120000;
inline constexpr uint32_t kNotMeSnooze = 3;
inline constexpr const char* kSettingsFile = "mute_guard.json";

struct WindowStats {
  uint32_t loud = 0, active = 0, frames = 0;
  bool operator==(const WindowStats&) const = default;
};
WindowStats analyze_window(std::span<const float> samples);

enum class GuardDecision : uint8_t { MutedTalk = 0, UnmutedNoise = 1, Nothing = 2, MuteUnknown = 4 };

// Mute states fed to the core.
inline constexpr uint8_t kMuted = 0, kUnmuted = 1, kUnknown = 2;

struct GuardCore {
  std::optional<uint64_t> last_muted_alert_episode, last_unmuted_alert_episode;
  std::optional<uint64_t> last_muted_alert_at, last_unmuted_alert_at;
  std::optional<uint64_t> noise_since;
  uint64_t muted_episodes = 0, unmuted_episodes = 0;
  uint32_t not_me_count = 0;
  bool snoozed = false;
  bool unknown_reported = false;
  uint8_t last_state = 2;  // 1 muted, 0 unmuted, 2 none yet

  GuardDecision tick(uint64_t now, uint8_t state, bool owner_talking, bool noise);
};
using SharedCore = std::shared_ptr<Locked<GuardCore>>;

// The Dezo Dovid slot's value.
struct MuteGuardSession {
  std::optional<std::string> reason;
  StopFlagPtr stop = std::make_shared<StopFlag>();
  SharedCore core = std::make_shared<Locked<GuardCore>>();
  std::optional<std::thread> worker;
  bool armed = false;
  ~MuteGuardSession();
  MuteGuardSession() = default;
  MuteGuardSession(MuteGuardSession&&) = default;
  MuteGuardSession& operator=(MuteGuardSession&&) = default;
  // Sets the stop flag and joins the worker, if any; installs a fresh flag.
  void stop_worker();
};

// "muteguard://status". The caller holds the core's lock, or passes an empty core.
void emit_guard_status(EventSink& sink, bool armed, const std::optional<std::string>& reason, const GuardCore& core);

using Embedder = std::function<Result<std::vector<float>>(std::span<const float>)>;
using MicReader = std::function<Result<transcriber::LivePcm>(const std::filesystem::path&, uint64_t)>;

struct WorkerParams {
  std::filesystem::path mic_wav;
  std::vector<float> owner_embedding;
  std::shared_ptr<meeting_watcher::WatcherShared> watcher;
  SharedCore core;
  StopFlagPtr stop;
  // Takes the diarizer's lock (waiting for it) around the embedding.
  Embedder embed;
  MicReader read_mic = transcriber::read_live_pcm;
  std::shared_ptr<shell_ports::Notifier> notifier;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<Clock> clock;
};
void worker_loop(WorkerParams p);

// The latency bucket of an alert's activation event.
const char* latency_bucket(uint64_t ms);

struct MuteGuardStatus {
  bool enabled = false, voiceprint_enrolled = false, watcher_enabled = false, armable = false, armed = false;
  std::optional<std::string> arm_block;
  bool snoozed = false;
  uint32_t not_me_count = 0;
  std::string notification_permission;
  Json to_json() const;
};

std::optional<std::filesystem::path> settings_path(const std::filesystem::path& data_dir);
bool load_settings(const std::filesystem::path& path);

// Notifications need no permission on this desktop: "granted" while a notification server
// owns its name on the session bus, "unknown" otherwise.
std::string notification_permission();
std::string mute_guard_request_notification();
// There is no settings pane to open; says so in the log.
Status mute_guard_open_notification_settings();

}  // namespace tq::mute_guard
