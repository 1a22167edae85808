#pragma once
// Duvez-Ureved: while armed, the microphone runs into a rolling buffer (retro_ring), a
// global shortcut and a tray item stand ready, and a capture starts an ordinary recording
// whose microphone track begins with the buffered audio. This module holds the feature's
// state (RetroManager), the ring's microphone stream and thread, the capture from the
// buffer and the later shortening of its pre-roll.
//
// The manager's lock is only held for short sections; joins and slow work happen outside
// it. Everything it needs from above (events, shell ports, the "is a recording running"
// test, record start) is passed in.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio.hpp"
#include "audio/retro_ring.hpp"
#include "platform/audio_input.hpp"
#include "platform/memory.hpp"
#include "platform/shell_ports.hpp"
#include "tracks/resample.hpp"
#include "util/clock.hpp"
#include "util/event_sink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::retro {

inline constexpr const char* kDefaultHotkey = "ctrl+alt+super+KeyR";
inline constexpr const char* kStatusEvent = "retro://status";
inline constexpr const char* kNoticeEvent = "retro://notice";
inline constexpr const char* kCaptureRequestedEvent = "retro://capture-requested";

// ---- Errors ------------------------------------------------------------------------------

enum class RetroErrorCode {
  MicUnavailable,
  RecordingActive,
  IndicatorUnavailable,
  HotkeyInvalid,
  HotkeyConflict,
  HotkeyRegistrationFailed,
  NotArmed,
};
const char* code_string(RetroErrorCode c);  // "mic_unavailable", ...
const char* code_name(RetroErrorCode c);    // "MicUnavailable", ...

struct RetroError {
  RetroErrorCode code = RetroErrorCode::MicUnavailable;
  std::string message;
  static RetroError make(RetroErrorCode code, std::string message) { return {code, std::move(message)}; }
  bool operator==(const RetroError&) const = default;
  Json to_json() const;     // {code, message}
  std::string text() const;  // "MicUnavailable: <message>"
};

// A value or a RetroError: the rejections of the feature's commands carry a code.
template <typename T>
class Outcome {
 public:
  Outcome(T v) : v_(std::move(v)) {}                // NOLINT: implicit on purpose
  Outcome(RetroError e) : v_(std::move(e)) {}       // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const RetroError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, RetroError> v_;
};

namespace msg {
inline constexpr const char* kMicUnavailable =
    "Duvez-Ureved could not access the microphone. Another app may be using it, or access was "
    "turned off in your desktop's privacy settings for the microphone.";
inline constexpr const char* kRecordingActiveArm =
    "A recording is already running. Duvez-Ureved arms after it ends.";
inline constexpr const char* kRecordingActiveCapture =
    "Already recording. Duvez-Ureved adds buffered audio only when a recording starts.";
inline constexpr const char* kIndicatorUnavailable =
    "The menu-bar indicator is unavailable, so Duvez-Ureved cannot arm.";
inline constexpr const char* kHotkeyConflict =
    "That shortcut is already used by another shortcut. Choose a different combination.";
inline constexpr const char* kHotkeyRegistrationFailed =
    "The global shortcut could not be registered. Duvez-Ureved is armed, and you can start from "
    "the menu-bar icon while we look into it.";
inline constexpr const char* kNotArmed = "Duvez-Ureved is not armed.";
inline constexpr const char* kPressureHalved =
    "Your computer is low on memory, so Duvez-Ureved shortened its buffer to 5 minutes.";
inline constexpr const char* kRebuffering =
    "Duvez-Ureved was interrupted because the microphone changed. It is buffering again on {}.";
inline constexpr const char* kDisarmedMemory =
    "Duvez-Ureved was disarmed to free memory. You can re-arm it from the menu bar.";
inline constexpr const char* kDisarmedDeviceLost =
    "Duvez-Ureved was disarmed because no microphone is available.";
}  // namespace msg

// ---- Hotkeys -----------------------------------------------------------------------------

// "ctrl+alt+super+KeyR" and the like: modifier words and exactly one key, split at "+".
Outcome<shell_ports::Shortcut> parse_hotkey(std::string_view text);
// hotkey_conflict when the platform's text says "already registered" (any case), else
// hotkey_registration_failed.
RetroError map_register_error(std::string_view platform_text);

// ---- Views -------------------------------------------------------------------------------

struct RetroStatus {
  bool armed = false;
  bool suspended = false;
  int64_t buffer_min = 0;
  uint64_t buffered_ms = 0;
  uint64_t capacity_ms = 0;
  std::optional<std::string> hotkey;
  bool hotkey_active = false;
  std::optional<RetroError> hotkey_error;
  bool halved_for_memory = false;
  bool operator==(const RetroStatus&) const = default;
  Json to_json() const;
};

struct NoticePayload {
  std::string kind;
  std::string message;
  Json to_json() const;
};

struct TrayRetro {
  int64_t buffer_min = 0;
  uint64_t buffered_ms = 0;
  bool operator==(const TrayRetro&) const = default;
};

// What record start answers (the command layer's capture handles).
struct StartAnswer {
  std::string mic_path;
  std::optional<std::string> sys_path;
  std::optional<std::string> warning;
  std::string session_id;
};

struct RetroCaptureHandles {
  StartAnswer start;
  uint64_t preroll_ms = 0;
  std::vector<retro_ring::GapMarker> preroll_gaps;
  Json to_json() const;
};

struct RetroTrimResult {
  uint64_t preroll_ms = 0;
  uint64_t started_at_shift_secs = 0;
  bool operator==(const RetroTrimResult&) const = default;
  Json to_json() const;
};

// Record start with a microphone pre-roll of 16 kHz samples.
using RecordStart = std::function<Result<StartAnswer>(
    const std::string& whisper_id, const std::string& language, std::vector<int16_t> pre_roll)>;

// "lt1m", "1_5m", "5_10m" or "gt10m".
const char* preroll_bucket(uint64_t preroll_ms);
// Appends a usage event to the activation journal (failures only logged).
void telemetry(std::string_view event, std::string_view detail);

// ---- The ring's microphone stream --------------------------------------------------------

// The data callback's state: one resampler for the device rate, reused buffers, and the
// time of the previous callback (wall clock, so a suspended machine shows as a stall).
struct RingCallbackState {
  RingCallbackState(retro_ring::SharedRingPtr r, uint32_t rate, uint16_t ch, std::shared_ptr<Clock> c);
  retro_ring::SharedRingPtr ring;
  resample::Resampler resampler;
  uint16_t channels = 1;
  std::shared_ptr<Clock> clock;
  int64_t prev_ms = 0;
  std::vector<float> floats;
  std::vector<int16_t> out;
};

inline constexpr int64_t kStallMs = 2000;

// The callback body after conversion to floats: a "sleep_or_stall" gap when more than 2 s
// passed since the previous buffer, then the resampled samples into the ring.
void push_ring_samples(RingCallbackState& st, const float* samples, size_t count, size_t channels);

struct RingStream {
  std::string device_name;
  std::unique_ptr<audio_input::InputStream> stream;
  audio::ErrorSlotPtr last_error;
};

// Opens and starts the default input device for the ring.
Result<RingStream> open_ring_stream(audio_input::AudioHost& host, const retro_ring::SharedRingPtr& ring,
                                    const std::shared_ptr<Clock>& clock);

// ---- The manager ------------------------------------------------------------------------

enum class DisarmReason { Memory, DeviceLost };

struct ManagerOptions {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<audio_input::AudioHost> host;  // nothing: the platform's default host
  std::shared_ptr<Clock> clock;                  // nothing: the system clock
  // A fresh probe per ring thread; nothing: /proc/meminfo.
  std::function<std::unique_ptr<memory::MemoryProbe>()> memory_probe;
  std::shared_ptr<shell_ports::GlobalShortcuts> shortcuts;
  std::shared_ptr<shell_ports::Notifier> notifier;
  std::shared_ptr<shell_ports::Tray> tray;
  std::shared_ptr<shell_ports::MainWindow> window;
  // Whether the microphone capture runs (the caller takes and releases its lock).
  std::function<bool()> recording_active;
  // Runs a task off the caller's thread; nothing: a thread of the manager's own, joined when
  // the manager is destroyed.
  std::function<void(std::function<void()>)> spawn;
  int64_t ready_wait_ms = 5000;
};

struct ArmedState;

class RetroManager {
 public:
  explicit RetroManager(ManagerOptions opts);
  RetroManager(const RetroManager&) = delete;
  RetroManager& operator=(const RetroManager&) = delete;
  ~RetroManager();

  // IPC bodies.
  Outcome<RetroStatus> retro_arm(std::optional<int64_t> buffer_min, std::optional<std::string> hotkey);
  RetroStatus retro_disarm();
  RetroStatus retro_status() { return status_of(); }
  Outcome<RetroStatus> retro_set_hotkey(const std::string& hotkey);
  Outcome<RetroCaptureHandles> retro_capture_start(const std::string& whisper_id,
                                                   const std::string& language,
                                                   const std::optional<std::string>& entry,
                                                   const RecordStart& start);

  // The tray's disarm item (same as retro_disarm).
  RetroStatus disarm_from_menu() { return retro_disarm(); }
  // Every global-shortcut event of the shell.
  void on_hotkey(const shell_ports::ShortcutEvent& ev);
  // Spawns the capture-request task ("hotkey" or "menubar").
  void trigger_capture(std::string entry);
  void capture_request_task(const std::string& entry);
  // Around ordinary recordings.
  void suspend_for_session();
  void resume_after_session();
  void resume_task();

  bool is_armed();
  RetroStatus status_of();
  std::optional<TrayRetro> tray_snapshot();
  void park_config(int64_t minutes, std::string hotkey);

  // Used by the ring thread.
  void notify(const std::string& kind, const std::string& message);
  void emit_status(const RetroStatus& status);
  // Disarms when the armed state still is the one that owns `ring`.
  void disarm_on_failure(DisarmReason reason, const retro_ring::SharedRingPtr& ring);

  audio_input::AudioHost& host() { return *opts_.host; }
  const std::shared_ptr<Clock>& clock() const { return opts_.clock; }
  std::unique_ptr<memory::MemoryProbe> make_memory_probe();

 private:
  struct Config {
    std::string hotkey;
    int64_t minutes = 10;
  };
  std::optional<RetroError> arm_locked(const Config& cfg);
  RetroStatus status_locked();
  void teardown(std::unique_ptr<ArmedState> st, bool join);
  void teardown_keep_ring(std::unique_ptr<ArmedState> st);
  void keep_stray(std::thread t);
  void spawn(std::function<void()> fn);
  void refresh_tray();
  bool recording_active();

  ManagerOptions opts_;
  std::mutex mu_;
  std::unique_ptr<ArmedState> armed_;
  std::optional<Config> parked_;

  // Ring threads left to end by themselves, and the manager's own tasks: joined at the end.
  std::mutex threads_mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<std::thread> strays_;
  std::vector<Task> tasks_;
};

// ---- Pre-roll trim -----------------------------------------------------------------------

struct TrimRequest {
  std::string mic_path;
  std::optional<std::string> sys_path;
  std::optional<std::string> session_id;
  uint64_t preroll_ms = 0;
  uint64_t keep_ms = 0;
};

// Cuts the first cut_ms of a 16-bit WAV track in place (through "<name>.trim.tmp" and a
// rename); a failure leaves the track unchanged.
Status trim_wav_head(const std::filesystem::path& path, uint64_t cut_ms);

// Shortens a recording's pre-roll: both tracks lose their head and the session's manifest
// starts that many whole seconds later. Only track files directly inside `recordings_dir`
// and UUID session ids are accepted; anything else is refused before anything is touched.
Result<RetroTrimResult> retro_trim_preroll(const std::filesystem::path& recordings_dir,
                                           const TrimRequest& req);

}  // namespace tq::retro
