/*
 * Drives the retro buffer manager through its public calls, with fakes for the microphone, memory,
 * shortcuts, tray, window and notifications, and then checks the trimming of recorded WAV tracks.
 * The Retro fixture holds those fakes in shared pointers that the manager also gets, so a test
 * changes a fake, calls the manager and reads the outcome from its status, the emitted events, the
 * activation log or the error journal. A test has to call make() before arm(), and arm() before
 * feed(), because audio can be pushed only into an open stream. Work on the ring thread is awaited
 * by polling. The Trim fixture needs no manager: it writes tracks and session manifests into a
 * temporary folder and compares files before and after a cut.
 */
#include "audio/retro.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/session.hpp"
#include "fakes/fake_audio_input.hpp"
#include "fakes/fake_memory.hpp"
#include "fakes/fake_shell_ports.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_bytes.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq {
namespace {

using audio_input::SampleFormat;
using fakes::FakeAudioHost;
using retro::RetroErrorCode;
using retro::RetroStatus;
using shell_ports::Shortcut;
using testing::TempDir;

// Fails the next `refuse` device look-ups: a microphone that is gone for a while.
class FlakyHost final : public audio_input::AudioHost {
 public:
  // A blocked look-up comes before a refused one, and each refusal uses up one count. With refuse
  // set to 3, three look-ups give null and the fourth reaches the inner fake.
  std::shared_ptr<audio_input::InputDevice> default_input_device() override {
    while (hang.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (refuse.load() > 0) {
      --refuse;
      ++refused;
      return nullptr;
    }
    return inner.default_input_device();
  }
  FakeAudioHost inner;
  // Atomic because the test changes these while the manager's own thread may be looking up the
  // device.
  std::atomic<int> refuse{0};
  std::atomic<int> refused{0};
  std::atomic<bool> hang{false};  // the device look-up blocks while set
};

// Measures real time, not the manual clock, since it waits for real threads. The last call after
// the deadline still accepts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& pred, int64_t ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A text that does not parse is recorded as a failure, and an empty shortcut is returned so that
// the caller can go on.
Shortcut key(const char* text) {
  auto r = retro::parse_hotkey(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : Shortcut{};
}

class Retro : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::reset_logs_dir_for_testing(logs.path());
    // 16 kHz mono float is what the ring tests count in: no resampling changes the number of
    // samples, so fed milliseconds and buffered milliseconds can be compared exactly.
    host->inner.set_config({16000, 1, SampleFormat::F32});
  }
  void TearDown() override {
    // The manager goes first, while the log folder still points at the temporary directory, so
    // whatever it logs while stopping does not land in the default place.
    mgr.reset();
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }

  // Builds the manager from the fixture's current fakes and settings. With inline tasks, spawned
  // work runs on the caller's thread, so its effects can be checked right after the call;
  // otherwise the manager keeps its default way of running tasks.
  retro::RetroManager& make(bool inline_tasks = true) {
    retro::ManagerOptions o;
    o.events = events;
    o.host = host;
    o.clock = clock;
    auto mem = memory;
    // Each probe made here shares the one fake memory, so a test can change the readings after the
    // manager has started.
    o.memory_probe = [mem] { return std::make_unique<fakes::FakeMemory::Probe>(mem); };
    o.shortcuts = shortcuts;
    o.notifier = notifier;
    o.tray = tray;
    o.window = window;
    // Captures the fixture itself, so the manager must not outlive it. TearDown destroys the
    // manager earlier than that.
    o.recording_active = [this] { return recording.load(); };
    if (inline_tasks) o.spawn = [](std::function<void()> fn) { fn(); };
    // Copied into the options here, so a test that wants another wait has to set ready_wait_ms
    // before calling make().
    o.ready_wait_ms = ready_wait_ms;
    mgr = std::make_unique<retro::RetroManager>(o);
    return *mgr;
  }

  // Arms and then waits until the fake stream is playing; without that wait a following feed()
  // could push before there is a stream to take the audio. On failure it records the error and
  // returns a default status.
  RetroStatus arm(std::optional<int64_t> minutes = 10, std::optional<std::string> hotkey = std::nullopt) {
    auto r = mgr->retro_arm(minutes, std::move(hotkey));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    EXPECT_TRUE(host->inner.wait_playing(2000));
    return r.ok() ? r.value() : RetroStatus{};
  }

  // Pushes `ms` of 16 kHz audio in 100 ms buffers.
  void feed(int64_t ms, float value = 0.25f) {
    std::vector<float> buf(1600, value);
    // A length that is no multiple of 100 is rounded up: 250 ms would push three buffers. The
    // assertion leaves only this helper when a push fails, so the calling test carries on.
    for (int64_t t = 0; t < ms; t += 100) ASSERT_TRUE(host->inner.push_f32(buf));
  }

  // Returns the detail texts of one event, in the order of the log's lines. A log that does not
  // exist yet gives an empty list, which is what tests for an absent event rely on.
  std::vector<std::string> activation_details(const std::string& event) {
    std::vector<std::string> out;
    auto text = fs::read_file(logs.path() / "activation.jsonl");
    if (!text) return out;
    for (auto line : diagnostics::split_lines(*text)) {
      // Parsing without exceptions turns a broken line into a value that is not an object, so it
      // is skipped.
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(j.value("detail", ""));
    }
    return out;
  }

  // Several tests poll this list to learn that the ring thread has finished reacting, because the
  // notice is the visible end of that work.
  std::vector<std::string> notice_kinds() {
    std::vector<std::string> out;
    for (const auto& p : events->payloads(retro::kNoticeEvent)) out.push_back(p["kind"]);
    return out;
  }

  bool journaled(const std::string& needle) {
    // Looks for part of a message among up to 200 recent entries, so callers can leave out the
    // variable end of a text.
    for (const auto& e : diagnostics::recent_errors(200))
      if (e.source == "duvez-ureved" && e.message.find(needle) != std::string::npos) return true;
    return false;
  }

  TempDir logs;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<FlakyHost> host = std::make_shared<FlakyHost>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<fakes::FakeMemory> memory = std::make_shared<fakes::FakeMemory>();
  std::shared_ptr<fakes::FakeShortcuts> shortcuts = std::make_shared<fakes::FakeShortcuts>();
  std::shared_ptr<fakes::FakeNotifier> notifier = std::make_shared<fakes::FakeNotifier>();
  std::shared_ptr<fakes::FakeTray> tray = std::make_shared<fakes::FakeTray>();
  std::shared_ptr<fakes::FakeMainWindow> window = std::make_shared<fakes::FakeMainWindow>();
  // Stands for an ordinary recording in progress; the manager reads it through the
  // recording_active callback.
  std::atomic<bool> recording{false};
  int64_t ready_wait_ms = 2000;
  // Declared last so that it is destroyed before the fakes above, even if TearDown did not reset
  // it.
  std::unique_ptr<retro::RetroManager> mgr;
};

// ---- Hotkey texts ------------------------------------------------------------------------

TEST(RetroHotkey, ParsesModifierWordsAndOneKey) {
  using namespace shell_ports;
  struct Case {
    const char* text;
    uint32_t mods;
    const char* key;
  };
  // Words are matched without regard to case or surrounding blanks, and option means alt. The two
  // command-or-control spellings give super here, not ctrl. A bare letter, digit or slash is
  // turned into its key name, and a key without modifiers is accepted, as F24 shows.
  const Case ok_cases[] = {
      {"ctrl+alt+super+KeyR", kCtrl | kAlt | kSuper, "KeyR"},
      {" Control + Option + r ", kCtrl | kAlt, "KeyR"},
      {"CMDORCTRL+shift+Digit1", kSuper | kShift, "Digit1"},
      {"commandorcontrol+F5", kSuper, "F5"},
      {"cmd+space", kSuper, "Space"},
      {"alt+/", kAlt, "Slash"},
      {"ctrl+7", kCtrl, "Digit7"},
      {"F24", 0, "F24"},
  };
  for (const auto& c : ok_cases) {
    auto r = retro::parse_hotkey(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value(), (Shortcut{c.mods, c.key})) << c.text;
  }
  // Each text breaks one rule. The doubled plus leaves an empty part between the separators, and
  // F25 lies just past the last function key accepted above.
  const std::pair<const char*, const char*> bad[] = {
      {"ctrl+alt", "no key"},          {"ctrl+KeyR+KeyT", "more than one key"},
      {"ctrl++KeyR", "empty part"},    {"", "empty part"},
      {"ctrl+Banana", "unknown key"},  {"F25", "unknown key"},
  };
  for (const auto& [text, reason] : bad) {
    auto r = retro::parse_hotkey(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, RetroErrorCode::HotkeyInvalid);
    // rfind with position 0 tests for a prefix: the message has to open with the user's own text
    // in quotes, and the reason follows after it.
    EXPECT_EQ(r.error().message.rfind(std::string("'") + text + "' is not a valid shortcut: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(reason), std::string::npos) << r.error().message;
  }
}

TEST(RetroHotkey, RegistrationErrorsMapToCodes) {
  // The wording decides the code: "already registered" in either spelling means a conflict, and
  // other texts, the empty one included, become a general registration failure.
  const std::pair<const char*, const char*> cases[] = {
      {"HotKey already registered", "hotkey_conflict"},
      {"ALREADY REGISTERED by another app", "hotkey_conflict"},
      {"X11 grab failed", "hotkey_registration_failed"},
      {"", "hotkey_registration_failed"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(retro::code_string(retro::map_register_error(text).code), std::string(code)) << text;
  // The readable text carries the code's name, NotArmed, unlike the snake-case strings checked
  // above, so the two forms cannot be swapped.
  EXPECT_EQ(retro::RetroError::make(RetroErrorCode::NotArmed, "Duvez-Ureved is not armed.").text(),
            "NotArmed: Duvez-Ureved is not armed.");
}

TEST(RetroHotkey, PrerollBuckets) {
  // The edges are the point here: 60,000 ms opens the second bucket and 300,000 ms the third, but
  // 600,000 ms still belongs to the third, and 600,001 ms is the first value beyond it.
  const std::pair<uint64_t, const char*> cases[] = {{0, "lt1m"},        {59'999, "lt1m"},      {60'000, "1_5m"},
                                                    {180'000, "1_5m"},  {299'999, "1_5m"},     {300'000, "5_10m"},
                                                    {600'000, "5_10m"}, {600'001, "gt10m"}};
  for (const auto& [ms, want] : cases) EXPECT_STREQ(retro::preroll_bucket(ms), want) << ms;
}

// ---- Arming ------------------------------------------------------------------------------

TEST_F(Retro, ArmReportsTheRequestedMinutesOverTheRingsLength) {
  make();
  struct Case {
    int64_t minutes;
    uint64_t capacity_ms;
  };
  // Seven minutes get a ring of ten, yet the status goes on reporting the seven that were asked
  // for. The other three lengths match their rings exactly.
  for (auto c : {Case{7, 600'000}, Case{5, 300'000}, Case{15, 900'000}, Case{10, 600'000}}) {
    auto s = arm(c.minutes);
    EXPECT_TRUE(s.armed);
    EXPECT_FALSE(s.suspended);
    EXPECT_EQ(s.buffer_min, c.minutes);
    EXPECT_EQ(s.capacity_ms, c.capacity_ms);
    EXPECT_EQ(s.hotkey, std::optional<std::string>("ctrl+alt+super+KeyR"));
    EXPECT_TRUE(s.hotkey_active);
    // Compared as text, so the order of the keys and the explicit null count too. The doubled
    // braces are escapes for the format call.
    EXPECT_EQ(s.to_json().dump(),
              fmt::format(R"({{"armed":true,"suspended":false,"buffer_min":{},"buffered_ms":0,"capacity_ms":{},)"
                          R"("hotkey":"ctrl+alt+super+KeyR","hotkey_active":true,"hotkey_error":null,"halved_for_memory":false}})",
                          c.minutes, c.capacity_ms));
  }
  EXPECT_EQ(activation_details("retro_record_armed"),
            (std::vector<std::string>{"buffer_min=7", "buffer_min=5", "buffer_min=15", "buffer_min=10"}));
  EXPECT_EQ(shortcuts->registered().size(), 1u);  // each re-arm released the previous one
  // The last status event must agree with what the call returned, since listeners learn the state
  // from the events.
  EXPECT_EQ(events->payloads(retro::kStatusEvent).back()["armed"], true);
  EXPECT_GE(tray->refreshes.load(), 4);
}

TEST_F(Retro, ArmingAgainStartsAnEmptyBuffer) {
  make();
  arm();
  feed(1000);
  EXPECT_EQ(mgr->status_of().buffered_ms, 1000u);
  // The tray gets the requested minutes and the buffered milliseconds: ten buffers of 100 ms make
  // 1000.
  EXPECT_EQ(mgr->tray_snapshot(), (retro::TrayRetro{10, 1000}));
  auto s = arm(10, "  ");  // blanks only: the default shortcut
  EXPECT_EQ(s.buffered_ms, 0u);
  EXPECT_EQ(s.hotkey, std::optional<std::string>("ctrl+alt+super+KeyR"));
}

TEST_F(Retro, ShortcutProblemsDoNotStopArming) {
  make();
  // The refusal is spelled with other capitals than in the mapping test and must still come out as
  // a conflict.
  shortcuts->refuse(key("ctrl+KeyX"), "HotKey Already Registered");
  shortcuts->refuse(key("ctrl+KeyY"), "grab failed");
  struct Case {
    const char* hotkey;
    const char* code;
  };
  for (auto c : {Case{"ctrl+KeyX", "hotkey_conflict"}, Case{"ctrl+KeyY", "hotkey_registration_failed"},
                 Case{"ctrl+alt", "hotkey_invalid"}}) {
    // Arming goes through with each of the three bad shortcuts. The error travels inside the
    // status, so the caller can show it while the audio is already being buffered.
    auto s = arm(10, c.hotkey);
    EXPECT_TRUE(s.armed) << c.hotkey;
    EXPECT_FALSE(s.hotkey_active) << c.hotkey;
    ASSERT_TRUE(s.hotkey_error) << c.hotkey;
    EXPECT_STREQ(retro::code_string(s.hotkey_error->code), c.code);
    EXPECT_EQ(s.to_json()["hotkey_error"]["code"], c.code);
  }
  // The journal keeps the system's own refusal text, which the short code alone would lose.
  EXPECT_TRUE(journaled("hotkey 'ctrl+KeyX' registration failed: HotKey Already Registered"));
  EXPECT_TRUE(journaled("hotkey parse failed: HotkeyInvalid: 'ctrl+alt' is not a valid shortcut"));
}

TEST_F(Retro, ArmRejections) {
  make();
  // The three refusals are checked one at a time; each condition is lifted again before the next,
  // so a result can have only one cause.
  recording = true;
  auto r = mgr->retro_arm(10, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_json().dump(),
            R"({"code":"recording_active","message":"A recording is already running. Duvez-Ureved arms after it ends."})");
  recording = false;

  // Without a ready tray there would be nothing to show that the microphone is being buffered, so
  // arming is refused.
  tray->ready = false;
  r = mgr->retro_arm(10, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, RetroErrorCode::IndicatorUnavailable);
  tray->ready = true;

  // A single refused look-up is enough, which shows that arming itself does not retry. Retrying
  // belongs to the ring thread, once a stream has been open.
  host->refuse = 1;  // no input device
  r = mgr->retro_arm(10, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, RetroErrorCode::MicUnavailable);
  EXPECT_EQ(r.error().message,
            "Duvez-Ureved could not access the microphone. Another app may be using it, or access was turned off "
            "in your desktop's privacy settings for the microphone.");
  // The user sees a general explanation while the journal records the exact cause; both are
  // checked because they are separate texts.
  EXPECT_TRUE(journaled("arm failed: no default input device"));
  EXPECT_FALSE(mgr->status_of().armed);
  // A failed arm must not leave the shortcut registered, or other programs could not take it.
  EXPECT_TRUE(shortcuts->registered().empty());
}

TEST_F(Retro, ADeviceThatNeverAnswersFailsArmingAfterTheWait) {
  // Shortened before make() so that the test does not sit through the usual two seconds.
  ready_wait_ms = 100;
  make();
  // The look-up blocks on its thread, so the arming call has to give up by its own wait rather
  // than by an answer from the device.
  host->hang = true;
  auto r = mgr->retro_arm(10, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, RetroErrorCode::MicUnavailable);
  EXPECT_TRUE(journaled("arm timed out waiting for the input device"));
  EXPECT_EQ(mgr->status_of(), RetroStatus{});
  host->hang = false;  // the abandoned thread opens, sees its stop and ends
  // Releasing the hang has to come first, since the blocked look-up could not end without it. The
  // dropped stream is counted straight after the reset, so destroying the manager has to wait for
  // the abandoned thread.
  mgr.reset();
  EXPECT_EQ(host->inner.dropped_streams(), 1);
}

TEST_F(Retro, RecordingActiveDoesNotTearDownAnArmedBuffer) {
  make();
  arm();
  feed(500);
  recording = true;
  // The recording check has to come before the old buffer is torn down: the refused request for 5
  // minutes leaves the 500 ms from the earlier arm in place.
  EXPECT_EQ(mgr->retro_arm(5, std::nullopt).error().code, RetroErrorCode::RecordingActive);
  auto s = mgr->status_of();
  EXPECT_TRUE(s.armed);
  EXPECT_EQ(s.buffered_ms, 500u);
}

TEST_F(Retro, DisarmReleasesEverything) {
  make();
  arm();
  feed(300);
  auto s = mgr->retro_disarm();
  // Disarming returns the default status, with minutes, capacity and shortcut gone and not just
  // the armed flag cleared.
  EXPECT_EQ(s, RetroStatus{});
  EXPECT_EQ(s.to_json().dump(),
            R"({"armed":false,"suspended":false,"buffer_min":0,"buffered_ms":0,"capacity_ms":0,"hotkey":null,)"
            R"("hotkey_active":false,"hotkey_error":null,"halved_for_memory":false})");
  EXPECT_TRUE(shortcuts->registered().empty());
  // The stream is already gone when the call returns, so another program can open the microphone
  // at once.
  EXPECT_EQ(host->inner.dropped_streams(), 1);
  EXPECT_EQ(mgr->tray_snapshot(), std::nullopt);
  mgr->disarm_from_menu();  // nothing to disarm: no second usage event
  EXPECT_EQ(activation_details("retro_record_disarmed"), std::vector<std::string>{"reason=user"});
}

// ---- Changing the shortcut ---------------------------------------------------------------

TEST_F(Retro, SetHotkeyWhileArmed) {
  make();
  arm();
  auto s = mgr->retro_set_hotkey("ctrl+shift+KeyM");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().hotkey, std::optional<std::string>("ctrl+shift+KeyM"));
  EXPECT_TRUE(s.value().hotkey_active);
  // Exactly one entry: the default shortcut was released when the new one was taken.
  EXPECT_EQ(shortcuts->registered(), std::vector<Shortcut>{key("ctrl+shift+KeyM")});

  // Refused: the previous shortcut comes back.
  shortcuts->refuse(key("ctrl+KeyX"), "HotKey already registered");
  // The status has to follow the rollback as well: it shows the old text as active, not the
  // refused one.
  auto r = mgr->retro_set_hotkey("ctrl+KeyX");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, RetroErrorCode::HotkeyConflict);
  EXPECT_EQ(shortcuts->registered(), std::vector<Shortcut>{key("ctrl+shift+KeyM")});
  auto now = mgr->status_of();
  EXPECT_EQ(now.hotkey, std::optional<std::string>("ctrl+shift+KeyM"));
  EXPECT_TRUE(now.hotkey_active);

  // Invalid texts leave the armed shortcut alone.
  for (const char* bad : {"ctrl+alt", "ctrl+KeyA+KeyB"}) {
    auto b = mgr->retro_set_hotkey(bad);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().code, RetroErrorCode::HotkeyInvalid);
  }
  // Compared once more after both bad texts, to show that parsing fails before the registered
  // shortcut is touched.
  EXPECT_EQ(shortcuts->registered(), std::vector<Shortcut>{key("ctrl+shift+KeyM")});
}

TEST_F(Retro, SetHotkeyWhileDisarmedOnlyTestsTheShortcut) {
  make();
  auto s = mgr->retro_set_hotkey("alt+F5");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value(), RetroStatus{});
  // One registration was made and nothing stays registered, so the shortcut was tried and released
  // again. The status remains the default one because there is no armed buffer to attach it to.
  EXPECT_EQ(shortcuts->registrations(), 1);
  EXPECT_TRUE(shortcuts->registered().empty());
  shortcuts->refuse(key("alt+F6"), "grab failed");
  EXPECT_EQ(mgr->retro_set_hotkey("alt+F6").error().code, RetroErrorCode::HotkeyRegistrationFailed);
}

// ---- Capture requests --------------------------------------------------------------------

TEST_F(Retro, OnlyAPressOfTheArmedShortcutRequestsACapture) {
  make();
  arm();
  using shell_ports::ShortcutState;
  // Two near misses: the right keys on release, and a press that lacks super. Reacting to the
  // release would make one keystroke ask for two captures.
  mgr->on_hotkey({key("ctrl+alt+super+KeyR"), ShortcutState::Released});
  mgr->on_hotkey({key("ctrl+alt+KeyR"), ShortcutState::Pressed});
  EXPECT_TRUE(events->payloads(retro::kCaptureRequestedEvent).empty());
  // A shortcut press and a menu click end in the same event and differ only in the entry. Each of
  // them also brings up the main window.
  mgr->on_hotkey({key("ctrl+alt+super+KeyR"), ShortcutState::Pressed});
  mgr->trigger_capture("menubar");
  auto reqs = events->payloads(retro::kCaptureRequestedEvent);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].dump(), R"({"entry":"hotkey"})");
  EXPECT_EQ(reqs[1].dump(), R"({"entry":"menubar"})");
  EXPECT_EQ(window->shown.load(), 2);

  recording = true;
  // During a recording the request turns into a notice and a desktop notification; the size check
  // at the end confirms that no capture event was added.
  mgr->trigger_capture("menubar");
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"already_recording"});
  EXPECT_EQ(notifier->shown().back(), (std::pair<std::string, std::string>{"Tarnquill", retro::msg::kRecordingActiveCapture}));
  recording = false;

  mgr->retro_disarm();
  // After disarming, both ways in are silent, so the count stays at the two requests from before.
  mgr->trigger_capture("menubar");
  mgr->on_hotkey({key("ctrl+alt+super+KeyR"), ShortcutState::Pressed});
  EXPECT_EQ(events->payloads(retro::kCaptureRequestedEvent).size(), 2u);
}

TEST_F(Retro, TasksRunOffTheCallersThreadByDefault) {
  // Leaves spawn at its default, so results have to be awaited here. The three requests are alike,
  // which is why only their number is checked and not their order.
  make(false);
  arm();
  for (int i = 0; i < 3; ++i) mgr->trigger_capture("menubar");
  ASSERT_TRUE(wait_until([&] { return events->payloads(retro::kCaptureRequestedEvent).size() == 3; }));
  mgr->suspend_for_session();
  mgr->resume_after_session();
  ASSERT_TRUE(wait_until([&] { return mgr->is_armed(); }));
  mgr.reset();  // joins every task
}

TEST_F(Retro, NotificationFailureStillEmitsTheNotice) {
  make();
  notifier->fail_with("no notification daemon");
  // The desktop notification and the event for the app's own window are independent: the first
  // fails here and the second must still go out.
  mgr->notify("rebuffering", "x");
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"rebuffering"});
}

// ---- Ordinary recordings -----------------------------------------------------------------

TEST_F(Retro, AnOrdinaryRecordingSuspendsAndResumesTheBuffer) {
  make();
  // Neither value is the default, so a resume that fell back to 10 minutes or to the standard
  // shortcut would show up below.
  arm(15, "alt+KeyQ");
  feed(800);
  // Suspending drops the audio and releases the shortcut, but the status keeps the minutes and the
  // shortcut text, which are needed to arm again later.
  mgr->suspend_for_session();
  auto s = mgr->status_of();
  EXPECT_FALSE(s.armed);
  EXPECT_TRUE(s.suspended);
  EXPECT_EQ(s.buffer_min, 15);
  EXPECT_EQ(s.buffered_ms, 0u);
  EXPECT_EQ(s.hotkey, std::optional<std::string>("alt+KeyQ"));
  EXPECT_TRUE(shortcuts->registered().empty());
  EXPECT_TRUE(events->payloads(retro::kStatusEvent).back()["suspended"]);

  // Still recording 300 ms later: nothing happens.
  recording = true;
  // The recording flag is looked at when the resume is due, so a new recording that began in the
  // meantime keeps the buffer parked.
  mgr->resume_after_session();
  EXPECT_TRUE(mgr->status_of().suspended);
  recording = false;

  const int64_t before = clock->mono_ms();
  mgr->resume_after_session();
  // The wait runs on the manual clock, so the delay before arming again can be measured exactly.
  EXPECT_GE(clock->mono_ms() - before, 300);
  ASSERT_TRUE(host->inner.wait_playing(2000));
  s = mgr->status_of();
  EXPECT_TRUE(s.armed);
  EXPECT_EQ(s.buffer_min, 15);
  // The buffer starts empty after a recording; audio from before the suspension does not come
  // back.
  EXPECT_EQ(s.buffered_ms, 0u);
  EXPECT_EQ(s.hotkey, std::optional<std::string>("alt+KeyQ"));
  EXPECT_EQ(shortcuts->registered(), std::vector<Shortcut>{key("alt+KeyQ")});
  // A second suspension shows that the resumed state is a full one and can be parked like the
  // first.
  mgr->suspend_for_session();
  EXPECT_TRUE(mgr->status_of().suspended);
}

TEST_F(Retro, DisarmWhileSuspendedDropsTheParkedConfig) {
  make();
  arm();
  mgr->suspend_for_session();
  mgr->retro_disarm();
  // Giving up a parked buffer counts as a disarm by the user, although no stream was open at that
  // moment.
  EXPECT_EQ(activation_details("retro_record_disarmed"), std::vector<std::string>{"reason=user"});
  // The later resume finds no parked settings and must do nothing, or the microphone would open
  // again after the user had switched the buffer off.
  mgr->resume_after_session();
  EXPECT_EQ(mgr->status_of(), RetroStatus{});
}

TEST_F(Retro, FailedReArmAfterARecordingDisarms) {
  make();
  arm();
  mgr->suspend_for_session();
  // One refusal ends it: arming after a recording gets a single attempt, unlike the ring thread,
  // which goes on trying after it has lost a device.
  host->refuse = 1;
  mgr->resume_after_session();
  EXPECT_EQ(mgr->status_of(), RetroStatus{});
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"mic_failed"});
  EXPECT_TRUE(journaled("auto re-arm after session failed: MicUnavailable: "));
}

// ---- The ring thread ---------------------------------------------------------------------

TEST_F(Retro, ALostMicrophoneIsReopenedWithADeviceChangeGap) {
  make();
  arm();
  feed(500);
  // Set before the stream error, because the ring thread may start looking for a device as soon as
  // the error arrives.
  host->refuse = 3;
  ASSERT_TRUE(host->inner.emit_error("device unplugged"));
  // The notice comes only after a look-up has worked, so the count of exactly three refusals can
  // be checked without a race.
  ASSERT_TRUE(wait_until([&] { return !notice_kinds().empty(); }));
  EXPECT_EQ(host->refused.load(), 3);
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"rebuffering"});
  EXPECT_EQ(events->payloads(retro::kNoticeEvent)[0]["message"],
            "Duvez-Ureved was interrupted because the microphone changed. It is buffering again on fake-input.");
  EXPECT_TRUE(journaled("retro mic stream error: device unplugged"));
  ASSERT_TRUE(host->inner.wait_playing(2000));
  feed(200);
  EXPECT_TRUE(mgr->status_of().armed);

  // A capture start is used here as the way to read the gap markers, since its answer lists them.
  // The callback just reports success.
  auto started = mgr->retro_capture_start("tiny", "en", "hotkey",
                                          [](const std::string&, const std::string&, std::vector<int16_t>) {
                                            return Result<retro::StartAnswer>(retro::StartAnswer{"m", {}, {}, "s"});
                                          });
  ASSERT_TRUE(started.ok());
  std::vector<retro_ring::GapMarker> changes;
  // Keeps the device-change markers alone, so that a marker of another kind would not upset the
  // count.
  for (const auto& g : started.value().preroll_gaps)
    if (g.kind == retro_ring::GapKind::DeviceChange) changes.push_back(g);
  ASSERT_EQ(changes.size(), 1u);
  // 500 ms had been fed before the error, and the marker sits where the old audio ends.
  EXPECT_EQ(changes[0].offset_ms, 500u);
  EXPECT_GE(changes[0].gap_ms, 4000u);  // four 1 s waits before the fourth attempt worked
  EXPECT_LT(changes[0].gap_ms, 5000u);
}

TEST_F(Retro, NoMicrophoneAfterTwentyAttemptsDisarms) {
  make();
  arm();
  // Far more refusals than the thread will use, so it is the limit of twenty attempts that ends
  // the search and not a device coming back.
  host->refuse = 1000;
  ASSERT_TRUE(host->inner.emit_error("gone"));
  ASSERT_TRUE(wait_until([&] { return !notice_kinds().empty(); }));
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"disarmed_device_lost"});
  EXPECT_EQ(host->refused.load(), 20);
  EXPECT_EQ(mgr->status_of(), RetroStatus{});
  // Without a call from outside, the last status event is how listeners learn that the buffer is
  // gone. It has to equal the default status.
  EXPECT_EQ(events->payloads(retro::kStatusEvent).back(), RetroStatus{}.to_json());
  EXPECT_EQ(activation_details("retro_record_disarmed"), std::vector<std::string>{"reason=device_lost"});
  // The shortcut is released on this path too, although no disarm call was made.
  EXPECT_TRUE(shortcuts->registered().empty());
}

TEST_F(Retro, MemoryPressureHalvesTheBufferOnce) {
  make();
  arm(15);
  // Two seconds of audio that have to survive the shrinking below.
  feed(2000);
  memory->low_available = 100ull << 20;  // 100 MiB free of 16 GiB: under 4 %
  memory->low_reads = 1;                 // recovered at the next check
  ASSERT_TRUE(wait_until([&] { return !notice_kinds().empty(); }));
  EXPECT_EQ(notice_kinds(), std::vector<std::string>{"pressure_halved"});
  EXPECT_EQ(notifier->shown().back().second,
            "Your computer is low on memory, so Duvez-Ureved shortened its buffer to 5 minutes.");
  auto s = mgr->status_of();
  EXPECT_TRUE(s.armed);
  EXPECT_TRUE(s.halved_for_memory);
  // Fifteen minutes become five, not seven and a half. The requested minutes stay at 15, so
  // capacity_ms is the value that tells the real length.
  EXPECT_EQ(s.capacity_ms, 300'000u);
  EXPECT_EQ(s.buffer_min, 15);
  EXPECT_EQ(s.buffered_ms, 2000u);
  const int reads = memory->reads.load();
  // Lets more than ten further checks pass with memory back to normal, to show that the buffer is
  // neither disarmed nor grown again.
  ASSERT_TRUE(wait_until([&] { return memory->reads.load() > reads + 10; }));
  EXPECT_TRUE(mgr->status_of().armed);
  EXPECT_EQ(mgr->status_of().capacity_ms, 300'000u);  // not restored
}

TEST_F(Retro, LastingMemoryPressureDisarms) {
  make();
  // 4 % of 8 GiB is about 328 MiB, so 400 MiB would pass the percentage rule; it is the fixed
  // floor that makes this count as low. Set before arming, so that low readings are there from the
  // first check.
  memory->total = 8ull << 30;
  memory->available = 400ull << 20;  // below the 500 MiB floor (4 % of 8 GiB is less)
  arm(10);
  // Waits for both notices: the first low check shortens the buffer, and a later one that is still
  // low disarms.
  ASSERT_TRUE(wait_until([&] { return notice_kinds().size() >= 2; }));
  EXPECT_EQ(notice_kinds(), (std::vector<std::string>{"pressure_halved", "disarmed_memory"}));
  EXPECT_EQ(mgr->status_of(), RetroStatus{});
  EXPECT_EQ(activation_details("retro_record_disarmed"), std::vector<std::string>{"reason=memory"});
  // The failure's own disarm does not count as a user disarm when the user disarms later.
  mgr->retro_disarm();
  EXPECT_EQ(activation_details("retro_record_disarmed").size(), 1u);
}

// ---- Capture from the buffer -------------------------------------------------------------

TEST_F(Retro, CaptureStartHandsTheBufferToRecordStart) {
  make();
  arm(10, "alt+KeyQ");
  // Three minutes at 16,000 samples a second are 2,880,000 samples, the size the callback must
  // see; they fit into the ten-minute ring.
  feed(180'000);
  size_t got = 0;
  std::string got_model, got_lang;
  // The callback stands in for the start of a recording. It gets the model, the language and the
  // whole buffer by value, and its answer is passed on together with the length of the pre-roll.
  auto r = mgr->retro_capture_start("base", "de", "hotkey",
                                    [&](const std::string& m, const std::string& l, std::vector<int16_t> pre) {
                                      got = pre.size();
                                      got_model = m;
                                      got_lang = l;
                                      EXPECT_EQ(pre.front(), resample::to_i16(0.25f));
                                      return Result<retro::StartAnswer>(
                                          retro::StartAnswer{"/r/rec-1.wav", "/r/sys-1.wav", std::nullopt, "sid"});
                                    });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(got, 2'880'000u);
  EXPECT_EQ(got_model, "base");
  EXPECT_EQ(got_lang, "de");
  EXPECT_EQ(r.value().preroll_ms, 180'000u);
  auto j = r.value().to_json();
  EXPECT_EQ(j["mic_path"], "/r/rec-1.wav");
  EXPECT_EQ(j["sys_path"], "/r/sys-1.wav");
  EXPECT_TRUE(j["warning"].is_null());
  EXPECT_EQ(j["session_id"], "sid");
  EXPECT_EQ(j["preroll_ms"], 180000);
  EXPECT_TRUE(j["preroll_gaps"].is_array());
  // 180,000 ms falls into the 1_5m bucket; the log carries that rough range and not the exact
  // length.
  EXPECT_EQ(activation_details("retro_capture_used"), std::vector<std::string>{"preroll=1_5m entry=hotkey"});
  // Parked for the recording; the microphone stream is gone so the recording can have it.
  auto s = mgr->status_of();
  EXPECT_TRUE(s.suspended);
  EXPECT_EQ(s.buffer_min, 10);
  EXPECT_EQ(s.hotkey, std::optional<std::string>("alt+KeyQ"));
  EXPECT_EQ(host->inner.dropped_streams(), 1);
  EXPECT_TRUE(shortcuts->registered().empty());
  // The parked settings survive a capture just as they survive an ordinary recording, so the usual
  // resume arms the buffer again.
  mgr->resume_after_session();
  EXPECT_TRUE(mgr->status_of().armed);
}

TEST_F(Retro, CaptureStartEntryIsHotkeyOrMenubar) {
  make();
  auto start = [](const std::string&, const std::string&, std::vector<int16_t>) {
    return Result<retro::StartAnswer>(retro::StartAnswer{"m", {}, {}, "s"});
  };
  // An unknown entry and a missing one are both logged as menubar, so free text from the caller
  // does not reach the usage log.
  for (std::optional<std::string> entry : {std::optional<std::string>("tray"), std::optional<std::string>()}) {
    // Armed anew in each round, because a successful capture leaves the buffer suspended.
    arm();
    ASSERT_TRUE(mgr->retro_capture_start("t", "en", entry, start).ok());
  }
  EXPECT_EQ(activation_details("retro_capture_used"),
            (std::vector<std::string>{"preroll=lt1m entry=menubar", "preroll=lt1m entry=menubar"}));
}

TEST_F(Retro, CaptureStartRejections) {
  make();
  // Counts how often the recording start is reached. The first two refusals must come before it,
  // so only the last attempt adds to the count.
  int calls = 0;
  auto start = [&](const std::string&, const std::string&, std::vector<int16_t>) {
    ++calls;
    return Result<retro::StartAnswer>(Error("mic capture failed: device busy"));
  };
  const int refreshes = tray->refreshes.load();
  auto r = mgr->retro_capture_start("t", "en", "hotkey", start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, RetroErrorCode::NotArmed);
  // Being asked to capture while disarmed means that the menu was out of date, so the tray is
  // refreshed along with the refusal.
  EXPECT_GT(tray->refreshes.load(), refreshes);

  arm(5);
  recording = true;
  EXPECT_EQ(mgr->retro_capture_start("t", "en", "hotkey", start).error().to_json()["message"],
            "Already recording. Duvez-Ureved adds buffered audio only when a recording starts.");
  // Refusing because of a running recording leaves the armed buffer as it was.
  EXPECT_TRUE(mgr->status_of().armed);
  recording = false;

  // The start fails: armed again at once, empty, and the start's text is the message.
  feed(1000);
  // By the time the start fails the buffer has already been given away, so the manager arms again
  // with the same five minutes but without the earlier 1000 ms.
  r = mgr->retro_capture_start("t", "en", "hotkey", start);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().code, RetroErrorCode::MicUnavailable);
  EXPECT_EQ(r.error().message, "mic capture failed: device busy");
  EXPECT_TRUE(journaled("splice session start failed: mic capture failed: device busy"));
  ASSERT_TRUE(host->inner.wait_playing(2000));
  auto s = mgr->status_of();
  EXPECT_TRUE(s.armed);
  EXPECT_EQ(s.buffer_min, 5);
  EXPECT_EQ(s.buffered_ms, 0u);
  // A failed start is not logged as a use of the buffer.
  EXPECT_TRUE(activation_details("retro_capture_used").empty());
}

// Runs against a real sound server, and only when TQ_TEST_PULSE is exactly 1; otherwise it is
// skipped, so ordinary runs need no audio hardware.
TEST(RetroPulse, BuffersTheRealDefaultSource) {
  const char* pulse = std::getenv("TQ_TEST_PULSE");
  if (!pulse || std::string(pulse) != "1") GTEST_SKIP() << "no private sound server (TQ_TEST_PULSE unset)";
  TempDir logs;
  diagnostics::reset_logs_dir_for_testing(logs.path());
  auto memory = std::make_shared<fakes::FakeMemory>();
  retro::ManagerOptions o;
  // The monitor of the default output is recorded, so no microphone has to exist. Events, clock,
  // notifier, window and spawn keep the manager's own defaults.
  o.host = audio_input::pulse_host("@DEFAULT_MONITOR@");
  o.memory_probe = [memory] { return std::make_unique<fakes::FakeMemory::Probe>(memory); };
  o.shortcuts = std::make_shared<fakes::FakeShortcuts>();
  o.tray = std::make_shared<fakes::FakeTray>();
  {
    // The inner scope ends the manager before the log folder is set back.
    retro::RetroManager m(o);
    auto s = m.retro_arm(5, std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // This is real time: half a second of audio has to arrive within five seconds.
    ASSERT_TRUE(wait_until([&] { return m.status_of().buffered_ms >= 500; }, 5000));
    EXPECT_EQ(m.status_of().capacity_ms, 300'000u);
    EXPECT_EQ(m.retro_disarm(), RetroStatus{});
  }
  diagnostics::reset_logs_dir_for_testing(std::nullopt);
}

// ---- Pre-roll trim -----------------------------------------------------------------------

class Trim : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::reset_logs_dir_for_testing(logs.path()); }
  void TearDown() override { diagnostics::reset_logs_dir_for_testing(std::nullopt); }

  // A finalised 16 kHz mono track whose sample i holds i % 30000.
  std::filesystem::path track(const std::string& kind, uint64_t ms) {
    // The kind, a dash and a UUID form the name that the trim accepts as a track; another name in
    // the same folder is refused.
    auto p = dir.path() / (kind + "-" + random::uuid_v4() + ".wav");
    // 16 samples make a millisecond. Wrapping at 30,000 keeps the values inside 16 bits, and the
    // first value left after a cut tells where the cut was made.
    std::vector<int16_t> v(ms * 16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i % 30000);
    testing::write_bytes(p, testing::canonical_wav(v));
    return p;
  }
  // Reads a track back and also checks that its header agrees with the data, so each use doubles
  // as a test that the trimmed file was closed properly. Stereo comes back interleaved.
  std::vector<int16_t> samples(const std::filesystem::path& p) {
    auto bytes = fs::read_file(p);
    EXPECT_TRUE(bytes);
    std::vector<int16_t> out;
    if (!bytes || bytes->size() < 44) return out;
    auto hdr = transcriber::read_wav_header(p);
    EXPECT_TRUE(hdr);
    EXPECT_EQ(hdr->declared_samples, (bytes->size() - 44) / 2);  // a finalised header
    // Skips the 44 header bytes and joins the low and the high byte of each sample. The bound
    // leaves out a single odd byte at the end.
    for (size_t i = 44; i + 1 < bytes->size(); i += 2)
      out.push_back(static_cast<int16_t>(static_cast<uint8_t>((*bytes)[i]) | (static_cast<uint8_t>((*bytes)[i + 1]) << 8)));
    return out;
  }
  // Not finalised by default, since only such a manifest has its start moved by a trim.
  std::string manifest(int64_t started_at, bool finalized = false) {
    auto id = random::uuid_v4();
    auto m = session::SessionManifest::create(id, "m", "s", started_at, "t");
    m.finalized = finalized;
    EXPECT_TRUE(session::write(dir.path(), m));
    return id;
  }
  // The id must belong to a manifest in the folder, because the result is used without a check.
  int64_t started_at(const std::string& id) { return session::read_by_id(dir.path(), id)->started_at; }

  TempDir dir, logs;
};

TEST_F(Trim, CutsBothTracksAndShiftsTheManifestInWholeSeconds) {
  struct Case {
    uint64_t preroll, keep;
    retro::RetroTrimResult want;
  };
  const Case cases[] = {
      {180'000, 200'000, {180'000, 0}},  // keeping more than there is: untouched
      {30'000, 30'000, {30'000, 0}},
      {30'000, 10'000, {10'000, 20}},
      {30'000, 29'500, {29'500, 0}},  // 500 ms cut, start unchanged
      {30'000, 0, {0, 30}},
  };
  for (const auto& c : cases) {
    // One second longer than the 30-second pre-roll, so even the case that keeps nothing leaves
    // the recording's own second behind.
    auto mic = track("rec", 31'000), sys = track("sys", 31'000);
    auto id = manifest(1'700'000'000);
    auto r = retro::retro_trim_preroll(dir.path(), {mic.string(), sys.string(), id, c.preroll, c.keep});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, c.want) << c.keep;
    // Keeping more than there is counts as keeping everything, which also stops the unsigned
    // subtraction from wrapping. A pre-roll of 30,000 with 10,000 kept cuts 20,000 ms.
    const uint64_t cut = c.preroll - std::min(c.keep, c.preroll);
    for (const auto& p : {mic, sys}) {
      auto v = samples(p);
      ASSERT_EQ(v.size(), (31'000 - cut) * 16) << c.keep;
      // Cutting 20,000 ms removes 320,000 samples, so the first value left is 320,000 % 30,000 =
      // 20,000.
      EXPECT_EQ(v.front(), static_cast<int16_t>((cut * 16) % 30000)) << c.keep;
    }
    EXPECT_EQ(started_at(id), 1'700'000'000 + static_cast<int64_t>(c.want.started_at_shift_secs)) << c.keep;
    // The working file beside the track must be gone after a success, just as after the failure
    // below.
    EXPECT_FALSE(std::filesystem::exists(mic.parent_path() / (mic.stem().string() + ".trim.tmp")));
  }
  EXPECT_EQ((retro::RetroTrimResult{30'000, 150}).to_json().dump(), R"({"preroll_ms":30000,"started_at_shift_secs":150})");

  // A system track too short for the cut fails the trim and leaves the microphone uncut.
  auto mic = track("rec", 31'000), sys = track("sys", 10'000);
  auto id = manifest(1'700'000'000);
  const std::string mic_before = *fs::read_file(mic), sys_before = *fs::read_file(sys);
  // 20 seconds are to be cut but the system track has only 10, so the seek in that file fails.
  auto r = retro::retro_trim_preroll(dir.path(), {mic.string(), sys.string(), id, 30'000, 10'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().rfind("seek ", 0), 0u) << r.error().chain();
  // Compared byte for byte, header included, so a track rewritten with equal samples but another
  // header would be noticed.
  EXPECT_EQ(*fs::read_file(mic), mic_before);
  EXPECT_EQ(*fs::read_file(sys), sys_before);
  EXPECT_EQ(started_at(id), 1'700'000'000);
  EXPECT_FALSE(std::filesystem::exists(mic.parent_path() / (mic.stem().string() + ".trim.tmp")));
}

TEST_F(Trim, OptionalPartsAndFinalizedManifests) {
  // No system track: only the microphone is cut, the manifest still moves.
  auto mic = track("rec", 5000);
  auto id = manifest(100);
  ASSERT_TRUE(retro::retro_trim_preroll(dir.path(), {mic.string(), std::nullopt, id, 5000, 2000}));
  EXPECT_EQ(samples(mic).size(), 2000u * 16);
  // 5000 ms of pre-roll with 2000 kept cuts three seconds, and the start moves from 100 to 103.
  EXPECT_EQ(started_at(id), 103);
  // A finalised manifest keeps its start; no session id touches no manifest.
  auto fin = manifest(100, true);
  ASSERT_TRUE(retro::retro_trim_preroll(dir.path(), {track("rec", 3000).string(), std::nullopt, fin, 3000, 1000}));
  // Two seconds were cut here as well, yet the finalised start stays at 100.
  EXPECT_EQ(started_at(fin), 100);
  ASSERT_TRUE(retro::retro_trim_preroll(dir.path(), {track("rec", 3000).string(), std::nullopt, std::nullopt, 3000, 1000}));
  // A missing manifest is ignored.
  ASSERT_TRUE(retro::retro_trim_preroll(dir.path(), {track("rec", 3000).string(), std::nullopt, random::uuid_v4(), 3000, 1000}));
}

TEST_F(Trim, RefusesPathsAndIdsFromOutsideTheRecordingsFolder) {
  auto mic = track("rec", 3000);
  auto sys = track("sys", 3000);
  auto id = manifest(100);
  TempDir elsewhere;
  // The file has a proper track name and proper contents, so its place outside the folder is the
  // one reason to refuse it.
  auto outside = elsewhere.path() / ("rec-" + random::uuid_v4() + ".wav");
  std::filesystem::copy_file(mic, outside);
  // The link lies in the folder under a proper name, so a check of the path's text alone would
  // accept it; what it points to has to be looked at.
  auto link = dir.path() / ("rec-" + random::uuid_v4() + ".wav");
  std::filesystem::create_symlink(outside, link);
  auto odd = dir.path() / "notes.wav";
  std::filesystem::copy_file(mic, odd);
  // The text begins with the recordings folder, then goes into sub, back out, up to the parent and
  // down into the other temporary folder. A plain comparison of prefixes would let it through.
  const std::string sneaky = (dir.path() / "sub" / ".." / ".." / elsewhere.path().filename() / outside.filename()).string();
  struct Case {
    const char* name;
    retro::TrimRequest req;
    const char* error;
  };
  // The last case keeps 5000 of 3000 ms, so there is nothing to cut, and the path is refused all
  // the same: the checks run before the length is considered.
  const Case cases[] = {
      {"outside", {outside.string(), std::nullopt, id, 3000, 0}, "not a track in the recordings folder"},
      {"dot-dot", {sneaky, std::nullopt, id, 3000, 0}, "not a track in the recordings folder"},
      {"symlink", {link.string(), std::nullopt, id, 3000, 0}, "not a track in the recordings folder"},
      {"not a track name", {odd.string(), std::nullopt, id, 3000, 0}, "not a track in the recordings folder"},
      {"sys outside", {mic.string(), outside.string(), id, 3000, 0}, "not a track in the recordings folder"},
      {"missing", {(dir.path() / ("rec-" + random::uuid_v4() + ".wav")).string(), std::nullopt, id, 3000, 0},
       "not a track in the recordings folder"},
      {"session id", {mic.string(), sys.string(), "../../etc/passwd", 3000, 0}, "not a UUID"},
      {"even when nothing is cut", {outside.string(), std::nullopt, id, 3000, 5000}, "not a track"},
  };
  const std::string before = *fs::read_file(mic), before_outside = *fs::read_file(outside);
  for (const auto& c : cases) {
    auto r = retro::retro_trim_preroll(dir.path(), c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
  }
  // Two of the cases pass this valid microphone track along with a bad system path or a bad
  // session id. Unchanged bytes show that the whole request is checked before the first cut.
  EXPECT_EQ(*fs::read_file(mic), before);
  EXPECT_EQ(*fs::read_file(outside), before_outside);
  EXPECT_EQ(started_at(id), 100);
}

TEST_F(Trim, TrimWavHead) {
  // Stereo 48 kHz: the cut counts frames, the format is kept.
  auto st = dir.path() / "rec-stereo.wav";
  // The left channel counts up and the right one counts down, so a cut that split a frame would
  // show as swapped signs.
  std::vector<int16_t> v;
  for (int i = 0; i < 4800; ++i) {
    v.push_back(static_cast<int16_t>(i));
    v.push_back(static_cast<int16_t>(-i));
  }
  testing::write_bytes(st, testing::wav_bytes({1, 2, 48000, 16}, testing::pcm16(v)));
  ASSERT_TRUE(retro::trim_wav_head(st, 50));  // 2400 frames
  auto hdr = transcriber::read_wav_header(st);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->spec, (transcriber::WavSpec{48000, 2, 16, transcriber::SampleFormat::Int}));
  auto got = samples(st);
  // 50 ms at 48 kHz are 2400 of the 4800 frames; the 2400 left hold 4800 values, beginning with
  // the pair 2400 and -2400.
  ASSERT_EQ(got.size(), 4800u);
  EXPECT_EQ(got[0], 2400);
  EXPECT_EQ(got[1], -2400);

  // A header never finalised (a crash mid-recording): the samples present count.
  auto raw = dir.path() / "rec-raw.wav";
  // The header declares no data although 1600 samples follow. 25 ms are 400 samples, so 1200
  // remain, and samples() then expects a header with the true count.
  testing::write_bytes(raw, testing::canonical_wav(std::vector<int16_t>(1600, 7), 0));
  ASSERT_TRUE(retro::trim_wav_head(raw, 25));
  EXPECT_EQ(samples(raw).size(), 1200u);

  // Failures leave the track as it was.
  auto short_track = track("rec", 1000);
  const std::string before = *fs::read_file(short_track);
  struct Case {
    std::filesystem::path path;
    uint64_t cut;
    const char* error;
  };
  // The track is 1000 ms long, so 1001 is the smallest whole cut that has to fail. The error text
  // opens with the step that went wrong.
  const Case cases[] = {
      {short_track, 1001, "seek "},
      {dir.path() / "rec-missing.wav", 10, "open "},
  };
  for (const auto& c : cases) {
    auto r = retro::trim_wav_head(c.path, c.cut);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().chain().rfind(c.error, 0), 0u) << r.error().chain();
  }
  EXPECT_EQ(*fs::read_file(short_track), before);
  // Cutting exactly the full length is allowed and leaves a valid track without samples.
  ASSERT_TRUE(retro::trim_wav_head(short_track, 1000));  // the whole track
  EXPECT_TRUE(samples(short_track).empty());
}

}  // namespace
}  // namespace tq
