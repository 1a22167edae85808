/*
 * Keeps the last minutes of microphone audio in memory while armed and hands them to a new
 * recording as its pre-roll. Arming starts a thread that owns the input stream and fills a ring; a
 * capture stops that thread, takes a snapshot of the ring and passes it to the session start, and
 * the settings are parked until the session ends. The manager's mutex guards the armed and parked
 * state, and a ring's own mutex is taken after it, never before. Ring threads take the manager's
 * mutex too, so they are joined without it. The last part cuts unwanted pre-roll off finished
 * track files.
 */
#include "audio/retro.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <utility>

#include "core/diagnostics.hpp"
#include "core/recordings.hpp"
#include "core/session.hpp"
#include "tracks/transcriber_wav.hpp"
#include "tracks/wav_writer.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::retro {

namespace {

constexpr const char* kTag = "[retro] ";
constexpr const char* kSource = "duvez-ureved";
constexpr int64_t kTickMs = 250;
// 20 ticks of 250 ms: memory is looked at about every 5 seconds.
constexpr int kMemoryEveryTicks = 20;
// One attempt per second, so a lost device has about 20 seconds to come back, plus the time the
// attempts themselves take.
constexpr int kReopenAttempts = 20;
constexpr int64_t kReopenWaitMs = 1000;
// Grace period after the buffer was cut; memory still short after it ends the buffering.
constexpr int64_t kCutDisarmAfterMs = 30'000;
// 500 MiB, the least free memory asked for on machines where the percentage rule gives less.
constexpr uint64_t kMemoryFloorBytes = 524'288'000;
constexpr int64_t kResumeDelayMs = 300;

void journal(std::string_view message) { diagnostics::record_app_error(kSource, message); }

// Capacity 1, used once: the ring thread's "opened" or its open error.
class ReadyChannel {
 public:
  void send(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    // The first value wins; a later send changes nothing.
    if (value_) return;
    value_ = std::move(error);
    cv_.notify_all();
  }
  // Nothing on time-out; otherwise the sent value (an error text or nothing for ready).
  std::optional<std::optional<std::string>> wait_for(int64_t ms) {
    std::unique_lock lk(mu_);
    // The predicate covers an answer sent before the wait began as well as spurious wake-ups.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return value_.has_value(); }))
      return std::nullopt;
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The outer level says whether anything was sent, the inner one whether that was an error.
  std::optional<std::optional<std::string>> value_;
};

enum class ArmState { Armed, DisarmedMemory, DisarmedDeviceLost };

}  // namespace

// All that belongs to one armed buffer. It is moved out of the manager under the lock and taken
// down afterwards. The thread must be joined or handed to keep_stray before this is destroyed,
// since destroying a joinable std::thread ends the process.
struct ArmedState {
  StopFlagPtr stop = std::make_shared<StopFlag>();
  std::string hotkey;
  int64_t buffer_min = 10;
  // Set when the shortcut could not be bound; the buffer is armed all the same.
  std::optional<RetroError> hotkey_error;
  retro_ring::SharedRingPtr ring;
  // Shared with the ring thread, which can then report the cut without touching the manager's
  // armed state.
  std::shared_ptr<std::atomic<bool>> halved = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<ArmState>> arm_state = std::make_shared<std::atomic<ArmState>>(ArmState::Armed);
  std::thread thread;
  // Present only while the shortcut is registered, so it also tells the teardown whether there is
  // one to release.
  std::optional<shell_ports::Shortcut> shortcut;
};

// ---- Errors and views --------------------------------------------------------------------

const char* code_string(RetroErrorCode c) {
  switch (c) {
    case RetroErrorCode::MicUnavailable: return "mic_unavailable";
    case RetroErrorCode::RecordingActive: return "recording_active";
    case RetroErrorCode::IndicatorUnavailable: return "indicator_unavailable";
    case RetroErrorCode::HotkeyInvalid: return "hotkey_invalid";
    case RetroErrorCode::HotkeyConflict: return "hotkey_conflict";
    case RetroErrorCode::HotkeyRegistrationFailed: return "hotkey_registration_failed";
    case RetroErrorCode::NotArmed: return "not_armed";
  }
  return "mic_unavailable";
}

const char* code_name(RetroErrorCode c) {
  switch (c) {
    case RetroErrorCode::MicUnavailable: return "MicUnavailable";
    case RetroErrorCode::RecordingActive: return "RecordingActive";
    case RetroErrorCode::IndicatorUnavailable: return "IndicatorUnavailable";
    case RetroErrorCode::HotkeyInvalid: return "HotkeyInvalid";
    case RetroErrorCode::HotkeyConflict: return "HotkeyConflict";
    case RetroErrorCode::HotkeyRegistrationFailed: return "HotkeyRegistrationFailed";
    case RetroErrorCode::NotArmed: return "NotArmed";
  }
  return "MicUnavailable";
}

Json RetroError::to_json() const {
  Json j = Json::object();
  j["code"] = code_string(code);
  j["message"] = message;
  return j;
}

std::string RetroError::text() const { return fmt::format("{}: {}", code_name(code), message); }

Json RetroStatus::to_json() const {
  Json j = Json::object();
  j["armed"] = armed;
  j["suspended"] = suspended;
  j["buffer_min"] = buffer_min;
  j["buffered_ms"] = buffered_ms;
  j["capacity_ms"] = capacity_ms;
  j["hotkey"] = hotkey ? Json(*hotkey) : Json(nullptr);
  j["hotkey_active"] = hotkey_active;
  j["hotkey_error"] = hotkey_error ? hotkey_error->to_json() : Json(nullptr);
  j["halved_for_memory"] = halved_for_memory;
  return j;
}

Json NoticePayload::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["message"] = message;
  return j;
}

Json RetroCaptureHandles::to_json() const {
  Json j = Json::object();
  j["mic_path"] = start.mic_path;
  j["sys_path"] = start.sys_path ? Json(*start.sys_path) : Json(nullptr);
  j["warning"] = start.warning ? Json(*start.warning) : Json(nullptr);
  j["session_id"] = start.session_id;
  j["preroll_ms"] = preroll_ms;
  Json gaps = Json::array();
  for (const auto& g : preroll_gaps) gaps.push_back(g.to_json());
  j["preroll_gaps"] = std::move(gaps);
  return j;
}

Json RetroTrimResult::to_json() const {
  Json j = Json::object();
  j["preroll_ms"] = preroll_ms;
  j["started_at_shift_secs"] = started_at_shift_secs;
  return j;
}

// Coarse ranges, so the usage event carries no exact length. 60,000 ms is already "1_5m" and
// 300,000 is "5_10m", while 600,000 still belongs to "5_10m" so that a full ten-minute buffer does
// not count as longer.
const char* preroll_bucket(uint64_t ms) {
  if (ms < 60'000) return "lt1m";
  if (ms < 300'000) return "1_5m";
  if (ms <= 600'000) return "5_10m";
  return "gt10m";
}

// A failure to record is logged and goes no further; it must not fail the action being counted.
void telemetry(std::string_view event, std::string_view detail) {
  auto st = diagnostics::record_activation_event(event, std::string(detail));
  if (!st) log(kTag, "usage event {} not recorded: {}", event, st.error().chain());
}

// ---- Hotkeys -----------------------------------------------------------------------------

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values, which bytes above 127 are where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint32_t> modifier_of(const std::string& up) {
  using namespace shell_ports;
  if (up == "ALT" || up == "OPTION") return kAlt;
  if (up == "CTRL" || up == "CONTROL") return kCtrl;
  if (up == "SHIFT") return kShift;
  // The "command or control" spellings mean the super key here, not control.
  if (up == "SUPER" || up == "CMD" || up == "COMMAND" || up == "CMDORCTRL" || up == "CMDORCONTROL" ||
      up == "COMMANDORCTRL" || up == "COMMANDORCONTROL")
    return kSuper;
  return std::nullopt;
}

struct NamedKey {
  const char* alias;  // upper case
  const char* code;
};

// Punctuation characters and their codes.
constexpr std::array<NamedKey, 11> kPunct{{{"-", "Minus"},
                                           {"=", "Equal"},
                                           {"[", "BracketLeft"},
                                           {"]", "BracketRight"},
                                           {"\\", "Backslash"},
                                           {";", "Semicolon"},
                                           {"'", "Quote"},
                                           {"`", "Backquote"},
                                           {",", "Comma"},
                                           {".", "Period"},
                                           {"/", "Slash"}}};

// Named keys and a few common aliases.
constexpr std::array<NamedKey, 44> kNamed{{
    {"SPACE", "Space"},         {"ENTER", "Enter"},           {"RETURN", "Enter"},
    {"TAB", "Tab"},             {"ESCAPE", "Escape"},         {"ESC", "Escape"},
    {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},         {"DEL", "Delete"},
    {"INSERT", "Insert"},       {"HOME", "Home"},             {"END", "End"},
    {"PAGEUP", "PageUp"},       {"PAGEDOWN", "PageDown"},     {"ARROWUP", "ArrowUp"},
    {"UP", "ArrowUp"},          {"ARROWDOWN", "ArrowDown"},   {"DOWN", "ArrowDown"},
    {"ARROWLEFT", "ArrowLeft"}, {"LEFT", "ArrowLeft"},        {"ARROWRIGHT", "ArrowRight"},
    {"RIGHT", "ArrowRight"},    {"MINUS", "Minus"},           {"EQUAL", "Equal"},
    {"BRACKETLEFT", "BracketLeft"}, {"BRACKETRIGHT", "BracketRight"}, {"BACKSLASH", "Backslash"},
    {"SEMICOLON", "Semicolon"}, {"QUOTE", "Quote"},           {"BACKQUOTE", "Backquote"},
    {"COMMA", "Comma"},         {"PERIOD", "Period"},         {"SLASH", "Slash"},
    {"CAPSLOCK", "CapsLock"},   {"PRINTSCREEN", "PrintScreen"}, {"SCROLLLOCK", "ScrollLock"},
    {"PAUSE", "Pause"},         {"NUMLOCK", "NumLock"},       {"NUMPADADD", "NumpadAdd"},
    {"NUMPADSUBTRACT", "NumpadSubtract"}, {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMPADDECIMAL", "NumpadDecimal"}, {"NUMPADENTER", "NumpadEnter"},
}};

// Expects upper case. Accepts a bare character ("A" gives "KeyA", "5" gives "Digit5"), the code
// name itself ("KEYA", "DIGIT5", "NUMPAD5"), function keys and the named keys. Nothing is returned
// for an unknown key.
std::optional<std::string> key_code(const std::string& up) {
  if (up.size() == 1) {
    const char c = up[0];
    if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
    for (const auto& p : kPunct)
      if (up == p.alias) return std::string(p.code);
    return std::nullopt;
  }
  if (up.size() == 4 && up.rfind("KEY", 0) == 0 && up[3] >= 'A' && up[3] <= 'Z')
    return std::string("Key") + up[3];
  if (up.size() == 6 && up.rfind("DIGIT", 0) == 0 && up[5] >= '0' && up[5] <= '9')
    return std::string("Digit") + up[5];
  if (up.size() == 7 && up.rfind("NUMPAD", 0) == 0 && up[6] >= '0' && up[6] <= '9')
    return std::string("Numpad") + up[6];
  // A lone "F" was handled above as a letter. No entry of kNamed is two or three characters long
  // and starts with F, so giving up in here misses none.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < up.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(up[i]))) return std::nullopt;
      n = n * 10 + (up[i] - '0');
    }
    // "F1" to "F24" pass; "F0", "F25" and the zero-padded "F05" do not.
    if (n >= 1 && n <= 24 && up[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& k : kNamed)
    if (up == k.alias) return std::string(k.code);
  return std::nullopt;
}

RetroError invalid(std::string_view text, std::string_view reason) {
  return RetroError::make(RetroErrorCode::HotkeyInvalid,
                          fmt::format("'{}' is not a valid shortcut: {}", text, reason));
}

}  // namespace

// Splits at each plus sign, and the parts may come in any order: "Cmd + Shift + r" gives super and
// shift with "KeyR". A repeated modifier is harmless and a key without modifiers is accepted, but
// a second key is an error.
Outcome<shell_ports::Shortcut> parse_hotkey(std::string_view text) {
  shell_ports::Shortcut out;
  bool have_key = false;
  size_t at = 0;
  while (true) {
    size_t plus = text.find('+', at);
    std::string_view raw = text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at);
    std::string_view part = text::trim(raw);
    // Catches an empty text, a leading or trailing plus and a doubled one. The plus key therefore
    // cannot be written as "+".
    if (part.empty()) return invalid(text, "empty part");
    std::string up = upper(part);
    if (auto m = modifier_of(up)) {
      out.modifiers |= *m;
    } else if (auto code = key_code(up)) {
      if (have_key) return invalid(text, fmt::format("more than one key ('{}')", part));
      out.key = *code;
      have_key = true;
    } else {
      return invalid(text, fmt::format("unknown key '{}'", part));
    }
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  // Reached by texts made of modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return invalid(text, "no key");
  return out;
}

RetroError map_register_error(std::string_view platform_text) {
  // The platform reports a clash only through its wording, so the text is searched regardless of
  // case; any other text becomes the general failure.
  if (text::ascii_lower(platform_text).find("already registered") != std::string::npos)
    return RetroError::make(RetroErrorCode::HotkeyConflict, msg::kHotkeyConflict);
  return RetroError::make(RetroErrorCode::HotkeyRegistrationFailed, msg::kHotkeyRegistrationFailed);
}

// ---- Ring stream -------------------------------------------------------------------------

RingCallbackState::RingCallbackState(retro_ring::SharedRingPtr r, uint32_t rate, uint16_t ch,
                                     std::shared_ptr<Clock> c)
    : ring(std::move(r)), resampler(rate), channels(ch), clock(std::move(c)), prev_ms(clock->wall_ms()) {}

// Runs in the audio callback. It notes how long ago the previous block came, resamples into a
// reused buffer, and holds the ring's lock only to store the result, so readers of the ring wait
// as briefly as possible.
void push_ring_samples(RingCallbackState& st, const float* samples, size_t count, size_t channels) {
  const int64_t now = st.clock->wall_ms();
  // A wall clock set back would give a negative gap; it counts as none. The first block is
  // measured from the moment the state was created.
  const int64_t gap = std::max<int64_t>(0, now - st.prev_ms);
  st.out.clear();
  st.resampler.process(std::span<const float>(samples, count), channels, st.out);
  {
    std::lock_guard lk(st.ring->mu);
    // Added before the new samples, so the mark lies between the audio before the pause and the
    // audio after it.
    if (gap > kStallMs) st.ring->ring.add_gap(static_cast<uint64_t>(gap), retro_ring::GapKind::SleepOrStall);
    st.ring->ring.push(st.out);
  }
  st.prev_ms = now;
}

Result<RingStream> open_ring_stream(audio_input::AudioHost& host, const retro_ring::SharedRingPtr& ring,
                                    const std::shared_ptr<Clock>& clock) {
  TQ_TRY_ASSIGN(auto input, audio::default_input(host));
  auto device = std::move(input.device);
  const audio_input::StreamConfig cfg = input.config;
  RingStream rs;
  rs.device_name = device->name();
  // The name goes into the rebuffering notice, which needs something to show.
  if (rs.device_name.empty()) rs.device_name = "microphone";
  rs.last_error = std::make_shared<audio::CaptureErrorSlot>();
  // Owned by the data callback through the shared pointer, so it lives as long as the stream may
  // call back. A reopened stream starts with a fresh resampler but fills the same ring.
  auto state = std::make_shared<RingCallbackState>(ring, cfg.sample_rate, cfg.channels, clock);
  auto on_data = [state](const audio_input::InputBuffer& b) {
    audio::to_f32(b, state->floats);
    push_ring_samples(*state, state->floats.data(), state->floats.size(), state->channels);
  };
  auto slot = rs.last_error;
  // Keeps the first error; ring_loop polls this slot, and the callback itself does nothing more.
  auto on_error = [slot](const std::string& text) { slot->set_if_empty("retro mic stream error: " + text); };
  auto stream = device->build_input_stream(cfg, on_data, on_error);
  if (!stream) return std::move(stream).error();
  rs.stream = std::move(*stream);
  TQ_TRY(rs.stream->play().context("stream.play failed"));
  return rs;
}

// ---- Ring thread -------------------------------------------------------------------------

namespace {

// The manager is a plain pointer, so it must outlive the thread; its destructor joins the ring
// threads for this reason.
struct RingLoopArgs {
  RetroManager* manager = nullptr;
  retro_ring::SharedRingPtr ring;
  StopFlagPtr stop;
  std::shared_ptr<ReadyChannel> ready;
  std::shared_ptr<std::atomic<bool>> halved;
};

// Opens the input, reports the outcome once, then wakes every 250 ms to look for a stream error
// and, less often, at free memory. The stream is created and destroyed on this thread, so joining
// the thread means that no more samples arrive.
void ring_loop(RingLoopArgs a) {
  RetroManager& m = *a.manager;
  auto clock = m.clock();
  auto opened = open_ring_stream(m.host(), a.ring, clock);
  if (!opened) {
    a.ready->send(opened.error().chain());
    return;
  }
  // Must come before anything that takes the manager's mutex, because arm_locked holds it while
  // waiting for this answer.
  a.ready->send(std::nullopt);
  std::optional<RingStream> stream(std::move(*opened));
  auto probe = m.make_memory_probe();
  uint64_t ticks = 0;
  std::optional<int64_t> cut_at;

  // sleep_for answers true when the stop flag ended the wait, which also ends the loop.
  while (!clock->sleep_for(kTickMs, a.stop.get())) {
    if (auto err = stream->last_error->get()) {
      log(kTag, "{} — attempting to rebuffer on the default device", *err);
      journal(*err);
      // Lets go of the failed stream and its error slot before the device is opened again.
      stream.reset();
      const int64_t t0 = clock->wall_ms();
      for (int i = 0; i < kReopenAttempts && !stream; ++i) {
        // The wait comes before the attempt, so the first retry is a second after the failure, and
        // a stop request is noticed during it.
        if (clock->sleep_for(kReopenWaitMs, a.stop.get())) return;
        auto r = open_ring_stream(m.host(), a.ring, clock);
        if (r) stream.emplace(std::move(*r));
      }
      if (!stream) {
        // Passes the ring to say which buffer failed. The thread must leave straight afterwards,
        // since its state has been taken down.
        m.disarm_on_failure(DisarmReason::DeviceLost, a.ring);
        return;
      }
      {
        std::lock_guard lk(a.ring->mu);
        // The outage is measured from dropping the old stream to having the new one, and clamped
        // in case the wall clock was set back.
        a.ring->ring.add_gap(static_cast<uint64_t>(std::max<int64_t>(0, clock->wall_ms() - t0)),
                             retro_ring::GapKind::DeviceChange);
      }
      m.notify("rebuffering", fmt::format(fmt::runtime(msg::kRebuffering), stream->device_name));
      m.emit_status(m.status_of());
      continue;
    }
    if (++ticks % kMemoryEveryTicks != 0) continue;
    auto fig = probe ? probe->read() : std::nullopt;
    // Without a reading nothing is decided: the buffer is neither cut nor given up.
    if (!fig) continue;
    // 4 % of all memory, but at least 500 MiB. With 16 GiB the percentage decides, at about 655
    // MiB; with 8 GiB it gives about 328 MiB, so the floor applies.
    const uint64_t threshold = std::max<uint64_t>(fig->total_bytes / 25, kMemoryFloorBytes);
    if (fig->available_bytes >= threshold) continue;
    // First shortage: the ring is shrunk once and the time noted. Recovery does not clear that
    // time, so a low reading 30 seconds or more after the cut disarms even if memory was fine in
    // between.
    if (!cut_at) {
      {
        std::lock_guard lk(a.ring->mu);
        a.ring->ring.shrink_to(retro_ring::kMemoryCapacity);
      }
      // Set before the status goes out, so that status already shows the cut.
      a.halved->store(true);
      cut_at = clock->mono_ms();
      m.notify("pressure_halved", msg::kPressureHalved);
      m.emit_status(m.status_of());
    } else if (clock->mono_ms() - *cut_at >= kCutDisarmAfterMs) {
      m.disarm_on_failure(DisarmReason::Memory, a.ring);
      return;
    }
  }
}

}  // namespace

// ---- Manager -----------------------------------------------------------------------------

RetroManager::RetroManager(ManagerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.events) opts_.events = std::make_shared<NullEventSink>();
  if (!opts_.host) opts_.host = audio_input::default_host();
  if (!opts_.clock) opts_.clock = system_clock_ptr();
}

RetroManager::~RetroManager() {
  std::unique_ptr<ArmedState> st;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined after it, because the ring thread may itself be waiting
    // for this mutex.
    st = std::move(armed_);
  }
  if (st) {
    // Not a user disarm: only the thread and the shortcut go.
    if (st->shortcut && opts_.shortcuts) (void)opts_.shortcuts->unregister_shortcut(*st->shortcut);
    st->stop->request_stop();
    if (st->thread.joinable()) st->thread.join();
  }
  // Collected first and joined without the lock: a task still running can reach keep_stray, which
  // needs the same mutex.
  std::vector<std::thread> all;
  {
    std::lock_guard lk(threads_mu_);
    for (auto& t : tasks_) all.push_back(std::move(t.thread));
    tasks_.clear();
    for (auto& t : strays_) all.push_back(std::move(t));
    strays_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

std::unique_ptr<memory::MemoryProbe> RetroManager::make_memory_probe() {
  if (opts_.memory_probe) return opts_.memory_probe();
  return memory::proc_meminfo_probe();
}

// Without a callback the answer is that no recording runs.
bool RetroManager::recording_active() { return opts_.recording_active && opts_.recording_active(); }

void RetroManager::refresh_tray() {
  if (opts_.tray) opts_.tray->refresh_retro();
}

// Takes threads that cannot be joined on the spot, such as one stuck opening a device or the
// calling ring thread itself. They are joined in the destructor.
void RetroManager::keep_stray(std::thread t) {
  if (!t.joinable()) return;
  std::lock_guard lk(threads_mu_);
  strays_.push_back(std::move(t));
}

void RetroManager::spawn(std::function<void()> fn) {
  // A supplied spawner replaces the manager's own threads entirely, and tasks given to it are not
  // tracked here.
  if (opts_.spawn) {
    opts_.spawn(std::move(fn));
    return;
  }
  std::lock_guard lk(threads_mu_);
  // Join the tasks that have ended, so presses over a long session leave nothing behind.
  std::erase_if(tasks_, [](Task& t) {
    // The flag is the last thing a task sets, so the join below hardly waits.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared between the thread and the list entry, as the entry may move when the vector grows.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

bool RetroManager::is_armed() {
  std::lock_guard lk(mu_);
  return armed_ && armed_->arm_state->load() == ArmState::Armed;
}

// The caller holds mu_. An armed buffer wins over parked settings, which show as suspended; with
// neither, the defaults are returned.
RetroStatus RetroManager::status_locked() {
  RetroStatus s;
  if (armed_ && armed_->arm_state->load() == ArmState::Armed) {
    s.armed = true;
    s.buffer_min = armed_->buffer_min;
    {
      std::lock_guard lk(armed_->ring->mu);
      // The ring holds 16 samples per millisecond, so 960,000 samples are 60,000 ms.
      s.buffered_ms = armed_->ring->ring.filled() / 16;
      s.capacity_ms = armed_->ring->ring.capacity() / 16;
    }
    s.hotkey = armed_->hotkey;
    s.hotkey_active = armed_->shortcut.has_value();
    s.hotkey_error = armed_->hotkey_error;
    s.halved_for_memory = armed_->halved->load();
  } else if (parked_) {
    s.suspended = true;
    s.buffer_min = parked_->minutes;
    s.hotkey = parked_->hotkey;
  }
  return s;
}

RetroStatus RetroManager::status_of() {
  std::lock_guard lk(mu_);
  return status_locked();
}

// Nothing when no buffer is armed, parked settings included.
std::optional<TrayRetro> RetroManager::tray_snapshot() {
  std::lock_guard lk(mu_);
  if (!armed_ || armed_->arm_state->load() != ArmState::Armed) return std::nullopt;
  std::lock_guard rl(armed_->ring->mu);
  return TrayRetro{armed_->buffer_min, armed_->ring->ring.filled() / 16};
}

void RetroManager::park_config(int64_t minutes, std::string hotkey) {
  std::lock_guard lk(mu_);
  parked_ = Config{std::move(hotkey), minutes};
}

void RetroManager::emit_status(const RetroStatus& status) { opts_.events->emit(kStatusEvent, status.to_json()); }

void RetroManager::notify(const std::string& kind, const std::string& message) {
  if (opts_.notifier) {
    auto st = opts_.notifier->notify("Tarnquill", message);
    // A failed desktop notification is only logged; the front end still gets the event below.
    if (!st) log(kTag, "notification failed ({}): {}", kind, st.error().chain());
  }
  opts_.events->emit(kNoticeEvent, NoticePayload{kind, message}.to_json());
}

// The caller holds mu_ and has taken any earlier buffer out. Waits for the ring thread to open the
// microphone, then binds the shortcut and installs the state. Returns an error only when the
// microphone could not be opened; a shortcut problem is kept in the state instead.
std::optional<RetroError> RetroManager::arm_locked(const Config& cfg) {
  // Only 5, 10 and 15 minutes set the ring's length; any other value, 7 for instance, gives a ring
  // of ten.
  const int64_t length = (cfg.minutes == 5 || cfg.minutes == 10 || cfg.minutes == 15) ? cfg.minutes : 10;
  auto st = std::make_unique<ArmedState>();
  st->hotkey = cfg.hotkey;
  st->buffer_min = cfg.minutes;
  st->ring = std::make_shared<retro_ring::SharedRing>(static_cast<uint64_t>(length) * retro_ring::kSamplesPerMinute);
  // Shared, because the thread may still send its answer after this function has given up waiting.
  auto ready = std::make_shared<ReadyChannel>();
  st->thread = std::thread(ring_loop, RingLoopArgs{this, st->ring, st->stop, ready, st->halved});

  // mu_ stays held during this wait, so status queries block for up to ready_wait_ms.
  auto answer = ready->wait_for(opts_.ready_wait_ms);
  if (!answer) {
    // The thread may be stuck in the device open, where joining could take forever. It sees the
    // flag at its first sleep if the open still succeeds.
    st->stop->request_stop();
    keep_stray(std::move(st->thread));
    journal("arm timed out waiting for the input device");
    return RetroError::make(RetroErrorCode::MicUnavailable, msg::kMicUnavailable);
  }
  if (*answer) {
    // The thread leaves right after sending an error, so this join is short.
    st->thread.join();
    journal(fmt::format("arm failed: {}", **answer));
    return RetroError::make(RetroErrorCode::MicUnavailable, msg::kMicUnavailable);
  }

  auto parsed = parse_hotkey(cfg.hotkey);
  if (!parsed) {
    journal(fmt::format("hotkey parse failed: {}", parsed.error().text()));
    // Arming goes on: the buffer works without a shortcut, and the status shows what was wrong
    // with it.
    st->hotkey_error = parsed.error();
  } else {
    Status reg = opts_.shortcuts ? opts_.shortcuts->register_shortcut(parsed.value())
                                 : Status(Error("global shortcuts are unavailable"));
    if (!reg) {
      journal(fmt::format("hotkey '{}' registration failed: {}", cfg.hotkey, reg.error().chain()));
      st->hotkey_error = map_register_error(reg.error().chain());
    } else {
      // Stored only after a successful registration, so that the teardown never releases a
      // shortcut not held here.
      st->shortcut = parsed.value();
    }
  }

  if (armed_) {
    // Not expected (callers take the old state out first); never join under the lock.
    auto old = std::move(armed_);
    if (old->shortcut && opts_.shortcuts) (void)opts_.shortcuts->unregister_shortcut(*old->shortcut);
    old->stop->request_stop();
    keep_stray(std::move(old->thread));
    std::lock_guard rl(old->ring->mu);
    old->ring->ring.clear();
  }
  armed_ = std::move(st);
  return std::nullopt;
}

// Takes an armed state that has already left the manager, and drops its audio. Call it without
// mu_. join must be false on the ring thread, which cannot join itself.
void RetroManager::teardown(std::unique_ptr<ArmedState> st, bool join) {
  if (!st) return;
  // Released first, so a key press during the teardown no longer reports a capture.
  if (st->shortcut && opts_.shortcuts) {
    auto r = opts_.shortcuts->unregister_shortcut(*st->shortcut);
    if (!r) log(kTag, "hotkey unregister failed: {}", r.error().chain());
  }
  st->stop->request_stop();
  if (join) {
    if (st->thread.joinable()) st->thread.join();
  } else {
    keep_stray(std::move(st->thread));
  }
  std::lock_guard lk(st->ring->mu);
  // Others may still hold the shared ring, so its audio is cleared here and not left to the last
  // owner.
  st->ring->ring.clear();
}

// Joining ends the stream, so the ring is complete and no longer changes when the caller takes its
// snapshot.
void RetroManager::teardown_keep_ring(std::unique_ptr<ArmedState> st) {
  if (!st) return;
  if (st->shortcut && opts_.shortcuts) (void)opts_.shortcuts->unregister_shortcut(*st->shortcut);
  st->stop->request_stop();
  if (st->thread.joinable()) st->thread.join();
}

// Called by the ring thread itself when it gives up. It takes down the state that thread belongs
// to and tells the user why.
void RetroManager::disarm_on_failure(DisarmReason reason, const retro_ring::SharedRingPtr& ring) {
  std::unique_ptr<ArmedState> st;
  {
    std::lock_guard lk(mu_);
    // A late failure of a buffer that was already replaced must not disarm its successor.
    if (armed_ && armed_->ring == ring) {
      armed_->arm_state->store(reason == DisarmReason::Memory ? ArmState::DisarmedMemory
                                                              : ArmState::DisarmedDeviceLost);
      st = std::move(armed_);
    }
  }
  // The state was replaced or taken by someone else, who also reports the change; a second notice
  // would mislead.
  if (!st) return;
  teardown(std::move(st), false);
  const bool memory = reason == DisarmReason::Memory;
  telemetry("retro_record_disarmed", memory ? "reason=memory" : "reason=device_lost");
  notify(memory ? "disarmed_memory" : "disarmed_device_lost",
         memory ? msg::kDisarmedMemory : msg::kDisarmedDeviceLost);
  refresh_tray();
  emit_status(RetroStatus{});
}

// Replaces any armed buffer and its audio with a fresh one. The old one goes first, since both
// would want the same microphone and perhaps the same shortcut.
Outcome<RetroStatus> RetroManager::retro_arm(std::optional<int64_t> buffer_min, std::optional<std::string> hotkey) {
  if (recording_active()) return RetroError::make(RetroErrorCode::RecordingActive, msg::kRecordingActiveArm);
  // No indicator, no listening: the microphone is not opened unless the tray can show it.
  if (!opts_.tray || !opts_.tray->retro_indicator_ready())
    return RetroError::make(RetroErrorCode::IndicatorUnavailable, msg::kIndicatorUnavailable);
  std::string key = hotkey ? std::string(text::trim(*hotkey)) : std::string();
  // A missing hotkey and a blank one both mean the default.
  if (key.empty()) key = kDefaultHotkey;
  const int64_t minutes = buffer_min.value_or(10);

  std::unique_ptr<ArmedState> old;
  {
    std::lock_guard lk(mu_);
    parked_.reset();
    old = std::move(armed_);
  }
  // Joined between two lock scopes. Under the lock this would deadlock with an old ring thread
  // waiting for mu_ to read the status or disarm itself.
  teardown(std::move(old), true);
  {
    std::lock_guard lk(mu_);
    if (auto err = arm_locked(Config{key, minutes})) return *err;
  }
  telemetry("retro_record_armed", fmt::format("buffer_min={}", minutes));
  refresh_tray();
  auto s = status_of();
  emit_status(s);
  return s;
}

RetroStatus RetroManager::retro_disarm() {
  std::unique_ptr<ArmedState> st;
  bool had_parked = false;
  {
    std::lock_guard lk(mu_);
    st = std::move(armed_);
    had_parked = parked_.has_value();
    // Forgetting the parked settings keeps resume_task from arming again after the user switched
    // the buffer off.
    parked_.reset();
  }
  const bool had_armed = st != nullptr;
  teardown(std::move(st), true);
  // Disarming when nothing was armed or parked is not counted as a use.
  if (had_armed || had_parked) telemetry("retro_record_disarmed", "reason=user");
  refresh_tray();
  RetroStatus s;
  emit_status(s);
  return s;
}

// Parses first, so an invalid text leaves the current shortcut bound. While armed it swaps the
// registrations and puts the old one back if the new one is refused; otherwise it only tests
// whether the shortcut could be had.
Outcome<RetroStatus> RetroManager::retro_set_hotkey(const std::string& hotkey) {
  auto parsed = parse_hotkey(hotkey);
  if (!parsed) return parsed.error();
  if (!opts_.shortcuts) return RetroError::make(RetroErrorCode::HotkeyRegistrationFailed, msg::kHotkeyRegistrationFailed);

  std::optional<shell_ports::Shortcut> previous;
  std::string previous_text;
  bool armed = false;
  {
    std::lock_guard lk(mu_);
    if (armed_ && armed_->arm_state->load() == ArmState::Armed) {
      armed = true;
      // Taken out of the state, so a disarm running at the same time does not release it a second
      // time. The shortcut calls then run without mu_.
      previous = std::exchange(armed_->shortcut, std::nullopt);
      previous_text = armed_->hotkey;
    }
  }
  // A trial registration, released at once. Nothing is stored, so the caller has to pass the
  // hotkey again when arming.
  if (!armed) {
    auto reg = opts_.shortcuts->register_shortcut(parsed.value());
    if (!reg) return map_register_error(reg.error().chain());
    (void)opts_.shortcuts->unregister_shortcut(parsed.value());
    return status_of();
  }

  // Released before the new one is registered, since choosing the same keys again would otherwise
  // clash with our own registration.
  if (previous) (void)opts_.shortcuts->unregister_shortcut(*previous);
  auto reg = opts_.shortcuts->register_shortcut(parsed.value());
  if (reg) {
    bool stored = false;
    {
      std::lock_guard lk(mu_);
      // Checked again because the lock was free during the registration and the buffer may have
      // been disarmed.
      if (armed_ && armed_->arm_state->load() == ArmState::Armed) {
        armed_->shortcut = parsed.value();
        armed_->hotkey = hotkey;
        armed_->hotkey_error.reset();
        stored = true;
      }
    }
    // Disarmed meanwhile: nobody would ever release the new shortcut.
    if (!stored) (void)opts_.shortcuts->unregister_shortcut(parsed.value());
    auto s = status_of();
    emit_status(s);
    return s;
  }

  RetroError result = map_register_error(reg.error().chain());
  // The state still holds the old text, as only a success replaces it, so putting back the
  // registration is enough. The text may be unusable if the buffer was armed with an invalid one.
  auto back = parse_hotkey(previous_text);
  if (back && opts_.shortcuts->register_shortcut(back.value())) {
    bool stored = false;
    {
      std::lock_guard lk(mu_);
      if (armed_ && armed_->arm_state->load() == ArmState::Armed) {
        armed_->shortcut = back.value();
        stored = true;
      }
    }
    if (!stored) (void)opts_.shortcuts->unregister_shortcut(back.value());
  }
  // The refusal of the new shortcut is reported even when the old one works again.
  return result;
}

void RetroManager::on_hotkey(const shell_ports::ShortcutEvent& ev) {
  // The release event is ignored, so one press asks for one capture.
  if (ev.state != shell_ports::ShortcutState::Pressed) return;
  bool matches = false;
  {
    // Only the shortcut bound to the armed buffer counts, and the lock is gone before the capture
    // is requested.
    std::lock_guard lk(mu_);
    matches = armed_ && armed_->arm_state->load() == ArmState::Armed && armed_->shortcut &&
              *armed_->shortcut == ev.shortcut;
  }
  if (matches) trigger_capture("hotkey");
}

// Handed to a task so that the shortcut or menu callback returns without waiting for the window.
void RetroManager::trigger_capture(std::string entry) {
  spawn([this, entry = std::move(entry)] { capture_request_task(entry); });
}

// Does not capture anything itself: it brings up the main window and sends the event. The audio
// stays in the ring until retro_capture_start is called.
void RetroManager::capture_request_task(const std::string& entry) {
  if (recording_active()) {
    notify("already_recording", msg::kRecordingActiveCapture);
    return;
  }
  // Asked again here, because the buffer may have been disarmed between the trigger and this task.
  if (!is_armed()) {
    log(kTag, "capture trigger while not armed — ignoring");
    return;
  }
  if (opts_.window) opts_.window->show_main_window();
  Json payload = Json::object();
  payload["entry"] = entry;
  opts_.events->emit(kCaptureRequestedEvent, payload);
}

// Frees the microphone before an ordinary recording uses it. The buffered audio is dropped; only
// the length and hotkey are kept for resume_after_session.
void RetroManager::suspend_for_session() {
  std::unique_ptr<ArmedState> st;
  {
    std::lock_guard lk(mu_);
    st = std::move(armed_);
  }
  if (!st) return;
  // Copied out first, since the teardown destroys the state.
  const int64_t minutes = st->buffer_min;
  std::string hotkey = st->hotkey;
  teardown(std::move(st), true);
  park_config(minutes, std::move(hotkey));
  log(kTag, "armed buffer suspended for the recording session (last {} min config kept)", minutes);
  refresh_tray();
  emit_status(status_of());
}

void RetroManager::resume_after_session() {
  spawn([this] { resume_task(); });
}

void RetroManager::resume_task() {
  opts_.clock->sleep_for(kResumeDelayMs, nullptr);
  // Another recording began during the delay. The settings stay parked, so the end of that one can
  // resume them.
  if (recording_active()) return;
  std::optional<RetroError> err;
  {
    std::lock_guard lk(mu_);
    // Taken out before the attempt, so a failure leaves nothing parked and is not retried after a
    // later session.
    auto cfg = std::exchange(parked_, std::nullopt);
    if (!cfg) return;
    err = arm_locked(*cfg);
  }
  if (!err) {
    log(kTag, "re-armed after session end");
    refresh_tray();
    emit_status(status_of());
    return;
  }
  journal(fmt::format("auto re-arm after session failed: {}", err->text()));
  notify("mic_failed", msg::kMicUnavailable);
  refresh_tray();
  emit_status(RetroStatus{});
}

// Turns the armed buffer into a recording: stop the ring thread, take the audio, start the session
// with it, park the settings. If the session fails to start, the buffer is armed again, but empty.
Outcome<RetroCaptureHandles> RetroManager::retro_capture_start(const std::string& whisper_id,
                                                               const std::string& language,
                                                               const std::optional<std::string>& entry,
                                                               const RecordStart& start) {
  if (recording_active()) return RetroError::make(RetroErrorCode::RecordingActive, msg::kRecordingActiveCapture);
  std::unique_ptr<ArmedState> st;
  {
    std::lock_guard lk(mu_);
    st = std::move(armed_);
  }
  if (!st || st->arm_state->load() != ArmState::Armed) {
    teardown(std::move(st), true);
    refresh_tray();
    return RetroError::make(RetroErrorCode::NotArmed, msg::kNotArmed);
  }
  const Config kept{st->hotkey, st->buffer_min};
  // Keeps the ring alive after the state that owned it is destroyed below.
  auto ring = st->ring;
  // Must come before the snapshot: it waits for the stream to end, so no sample arrives after the
  // copy, and it frees the microphone for the session.
  teardown_keep_ring(std::move(st));
  retro_ring::Snapshot snap;
  {
    std::lock_guard lk(ring->mu);
    snap = ring->ring.snapshot();
    // The audio now lives in the snapshot alone.
    ring->ring.clear();
  }
  refresh_tray();
  emit_status(RetroStatus{});

  // Worked out before the samples are moved into the session. 9,600,000 samples at 16 per
  // millisecond give 600,000 ms.
  const uint64_t preroll_ms = snap.samples.size() / 16;
  // Any entry other than "hotkey", a missing one included, counts as the menu bar.
  const std::string used_entry = entry && *entry == "hotkey" ? "hotkey" : "menubar";
  auto started = start(whisper_id, language, std::move(snap.samples));
  if (!started) {
    const std::string why = started.error().chain();
    journal(fmt::format("splice session start failed: {}", why));
    std::optional<RetroError> err;
    {
      std::lock_guard lk(mu_);
      // The samples went to the failed start, so this begins with a new ring.
      err = arm_locked(kept);
    }
    if (!err) {
      refresh_tray();
      emit_status(status_of());
    } else {
      notify("mic_failed", msg::kMicUnavailable);
    }
    return RetroError::make(RetroErrorCode::MicUnavailable, why);
  }
  // The state becomes suspended, and resume_after_session arms again with the same settings.
  park_config(kept.minutes, kept.hotkey);
  emit_status(status_of());
  telemetry("retro_capture_used", fmt::format("preroll={} entry={}", preroll_bucket(preroll_ms), used_entry));
  return RetroCaptureHandles{std::move(*started), preroll_ms, std::move(snap.gaps)};
}

// ---- Pre-roll trim -----------------------------------------------------------------------

namespace {

// The track without its first cut_ms, written to `tmp` (finalised); the track itself is
// left as it is. A failure removes what it wrote.
Status write_trimmed(const std::filesystem::path& path, uint64_t cut_ms, const std::filesystem::path& tmp) {
  const std::string quoted = text::debug_quote(path.string());
  auto hdr = transcriber::read_wav_header(path);
  if (!hdr) return make_error("open {}: {}", quoted, hdr.error().chain());
  const auto spec = hdr->spec;
  if (spec.sample_format != transcriber::SampleFormat::Int || spec.bits_per_sample != 16)
    return make_error("read sample: unsupported sample format {}/{}", transcriber::sample_format_name(spec.sample_format),
                      spec.bits_per_sample);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return make_error("open {}: {}", quoted, ec.message());
  // The number of 16-bit samples the file really holds after its header.
  const uint64_t present = size > hdr->data_offset ? (size - hdr->data_offset) / 2 : 0;
  // A header never finalised says 0 (or too little); take what the file holds then.
  uint64_t samples = present;
  // A smaller declared count is believed, so that anything stored after the audio data is not read
  // as sound.
  if (hdr->declared_samples > 0 && hdr->declared_samples < present) samples = hdr->declared_samples;
  const uint16_t channels = std::max<uint16_t>(spec.channels, 1);
  const uint64_t frames = samples / channels;
  // Computed in 128 bits because a huge cut_ms times the sample rate could overflow 64. A cut of
  // 90,500 ms at 16,000 Hz is frame 1,448,000.
  const unsigned __int128 frame128 = static_cast<unsigned __int128>(cut_ms) * spec.sample_rate / 1000;
  // A cut at exactly the end is allowed and leaves a track without samples.
  if (frame128 > frames)
    return make_error("seek {}: frame {} lies past the end ({} frames)", quoted, static_cast<uint64_t>(frame128),
                      frames);
  const uint64_t frame = static_cast<uint64_t>(frame128);

  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("open {}: cannot open for reading", quoted);
  // Frames times channels times two bytes, counted from the start of the audio data. Cutting at
  // whole frames keeps the channels in order.
  in.seekg(static_cast<std::streamoff>(hdr->data_offset + frame * channels * 2));
  if (!in) return make_error("seek {}: seek failed", quoted);

  auto wr = wav_writer::WavWriter::create(tmp, wav_writer::WavSpec16{spec.sample_rate, channels});
  if (!wr) return make_error("create {}: {}", text::debug_quote(tmp.string()), wr.error().chain());
  auto writer = std::move(*wr);
  // From here on the temporary file exists, so each later failure goes through this to remove it.
  auto fail = [&](Error e) -> Status {
    std::error_code rm;
    std::filesystem::remove(tmp, rm);
    return e;
  };

  uint64_t left = (frames - frame) * channels;
  std::vector<char> bytes(65536);
  std::vector<int16_t> block;
  while (left > 0) {
    // Up to 32,768 samples at a time, so a long track does not have to fit in memory.
    const uint64_t want = std::min<uint64_t>(left, bytes.size() / 2);
    in.read(bytes.data(), static_cast<std::streamsize>(want * 2));
    // The length was taken from the file beforehand, so a short read means it shrank or failed; a
    // shortened copy must not replace the track.
    if (static_cast<uint64_t>(in.gcount()) != want * 2) return fail(Error("read sample: the track ended early"));
    block.resize(want);
    for (uint64_t i = 0; i < want; ++i) {
      const auto lo = static_cast<uint8_t>(bytes[2 * i]);
      const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
      // WAV samples are little-endian. Going through unsigned bytes avoids sign extension of the
      // low one: 0x34 0x12 gives 4,660, and 0xFF 0xFF gives -1.
      block[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    if (auto st = writer.write_samples(block); !st)
      return fail(Error(fmt::format("write sample: {}", st.error().chain())));
    left -= want;
  }
  if (auto st = writer.finalize(); !st) return fail(Error(fmt::format("finalize: {}", st.error().chain())));
  return ok();
}

// In the same folder as the track, so the rename replaces it in one step: "rec-x.wav" goes through
// "rec-x.trim.tmp".
std::filesystem::path trim_temp(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("trim.tmp");
  return tmp;
}

Status replace_with(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return make_error("rename over {}: {}", text::debug_quote(path.string()), ec.message());
  }
  // Syncing the folder makes the rename itself survive a power loss.
  return fs::sync_parent_dir(path);
}

}  // namespace

Status trim_wav_head(const std::filesystem::path& path, uint64_t cut_ms) {
  const auto tmp = trim_temp(path);
  TQ_TRY(write_trimmed(path, cut_ms, tmp));
  return replace_with(tmp, path);
}

namespace {

// A track of this recordings folder: "rec-"/"sys-" + UUID + ".wav", a plain file (no link)
// whose folder is the recordings folder itself.
Status check_track(const std::filesystem::path& recordings_dir, const std::string& raw) {
  const std::filesystem::path p(raw);
  const std::string name = p.filename().string();
  auto refuse = [&] {
    return make_error("refusing to trim {}: not a track in the recordings folder", text::debug_quote(raw));
  };
  if (raw.empty() || !recordings::is_recording_file(name)) return refuse();
  // A four-character prefix, 36 characters of UUID and ".wav"; the length is checked first so that
  // substr cannot go past the end.
  if (name.size() != 4 + 36 + 4 || !random::is_uuid(std::string_view(name).substr(4, 36))) return refuse();
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(recordings_dir, ec);
  if (ec) return refuse();
  // Both folders are resolved before they are compared, so links and different spellings do not
  // matter. A bare file name has no parent and means the current folder.
  auto parent = std::filesystem::weakly_canonical(p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path(), ec);
  if (ec || parent != folder) return refuse();
  // Looks at the entry itself and does not follow it, so a link with a valid track name is
  // refused.
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return refuse();
  return ok();
}

}  // namespace

Result<RetroTrimResult> retro_trim_preroll(const std::filesystem::path& recordings_dir, const TrimRequest& req) {
  // Both tracks and the session id are checked before any file is written.
  TQ_TRY(check_track(recordings_dir, req.mic_path));
  if (req.sys_path) {
    TQ_TRY(check_track(recordings_dir, *req.sys_path));
  }
  if (req.session_id && !session::is_valid_session_id(*req.session_id))
    return make_error("refusing session id {}: not a UUID", text::debug_quote(*req.session_id));

  // Asking to keep more than there is keeps everything. With a pre-roll of 600,000 ms and 120,500
  // to keep, 479,500 are cut.
  const uint64_t keep = std::min(req.keep_ms, req.preroll_ms);
  const uint64_t cut = req.preroll_ms - keep;
  if (cut == 0) return RetroTrimResult{req.preroll_ms, 0};

  // Both cut copies first, then both renames: a track that cannot be cut leaves the other
  // uncut too, so the two never disagree by the cut.
  const std::filesystem::path mic_tmp = trim_temp(req.mic_path);
  TQ_TRY(write_trimmed(req.mic_path, cut, mic_tmp));
  if (req.sys_path) {
    const std::filesystem::path sys_tmp = trim_temp(*req.sys_path);
    if (auto st = write_trimmed(*req.sys_path, cut, sys_tmp); !st) {
      std::error_code rm;
      // Neither track has been replaced yet, so removing the finished microphone copy restores the
      // starting point.
      std::filesystem::remove(mic_tmp, rm);
      return std::move(st).error();
    }
    if (auto st = replace_with(mic_tmp, req.mic_path); !st) {
      std::error_code rm;
      // The microphone track was not replaced, so the system copy is thrown away and both tracks
      // keep their full length.
      std::filesystem::remove(sys_tmp, rm);
      return std::move(st).error();
    }
    TQ_TRY(replace_with(sys_tmp, *req.sys_path));
  } else {
    TQ_TRY(replace_with(mic_tmp, req.mic_path));
  }

  // The manifest counts whole seconds: a cut of 479,500 ms moves the start by 479, and one below a
  // second leaves it alone.
  const uint64_t shift = cut / 1000;
  if (req.session_id && shift > 0) {
    auto st = session::modify(recordings_dir, *req.session_id, [&](session::SessionManifest& m) {
      // A finalized manifest is left unchanged.
      if (m.finalized) return false;
      m.started_at += static_cast<int64_t>(shift);
      return true;
    });
    // The tracks are already cut and cannot be put back, so this failure is only journaled and the
    // trim still succeeds.
    if (!st) journal(fmt::format("manifest started_at reconcile after trim failed: {}", st.error().chain()));
  }
  return RetroTrimResult{keep, shift};
}

}  // namespace tq::retro
