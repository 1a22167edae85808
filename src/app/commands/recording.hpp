#pragma once
// Record start and stop, and the capture watchdog that watches a running recording's two
// tracks and the system-audio helper's health.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/slots.hpp"
#include "audio/audio.hpp"
#include "audio/sonvesta.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
struct AppState;
class FrontendEvents;
}  // namespace tq::app

namespace tq::commands {

inline constexpr const char* kWatchdogEvent = "audio://watchdog";
inline constexpr const char* kSysHealthEvent = "audio://sysaudio-health";
inline constexpr const char* kWatchdogKeepEvent = "audio://watchdog-keep";
inline constexpr const char* kSysRetryEvent = "audio://sysaudio-retry";

struct CaptureHandles {
  std::string mic_path;
  std::optional<std::string> sys_path;
  std::optional<std::string> warning;
  std::string session_id;
  Json to_json() const;
};

struct StopResult {
  std::optional<std::string> mic_path;
  std::optional<std::string> sys_path;
  Json to_json() const;
};

// Starts every service a recording needs; the only failure is the microphone's (its
// message). pre_roll: 16 kHz microphone samples the recording begins with.
Result<CaptureHandles> start_recording(app::App& app, app::AppState& state,
                                       const std::optional<std::string>& whisper_id,
                                       const std::optional<std::string>& language,
                                       std::optional<std::vector<int16_t>> pre_roll);

// Stops what start_recording started and lets Duvez-Ureved re-arm. Never fails.
StopResult stop_recording(app::App& app, app::AppState& state);

struct WatchdogIo {
  std::shared_ptr<Clock> clock = system_clock_ptr();
  // Ends the task at its next wake-up (the application going away).
  StopFlagPtr stop = std::make_shared<StopFlag>();
  std::function<Result<transcriber::LivePcm>(const std::filesystem::path&, uint64_t)> read_live =
      transcriber::read_live_pcm;
};

// 10 * log10 of the mean square; minus infinity for no samples or no energy.
float tail_dbfs(const std::vector<float>& samples);

// One recording's watchdog: runs until the microphone capture stops or moves to another
// file (or io.stop), emitting "audio://watchdog" and "audio://sysaudio-health".
void capture_watchdog(const std::shared_ptr<EventSink>& events, app::FrontendEvents& frontend,
                      app::AsyncSlot<audio::AudioCapture> audio, app::AsyncSlot<sonvesta::SonvestaCapture> sonvesta,
                      const std::string& sys_path, const std::string& mic_path, WatchdogIo io = {});

}  // namespace tq::commands
