// Record start and stop, the recovery of a recording left on disk, the buffer's commands
// over the real record start and the permission probe, on an application state whose audio
// host, system-audio helper, speech engine and shell ports are stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "app/commands.hpp"
#include "app/commands/recording.hpp"
#include "app/lib.hpp"
#include "app_fixture.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "core/diagnostics.hpp"
#include "core/session.hpp"
#include "fakes/fake_audio_input.hpp"
#include "fakes/fake_shell_ports.hpp"
#include "fakes/fake_speech_engine.hpp"
#include "support/env_var.hpp"
#include "tracks/transcriber_wav.hpp"
#include "tracks/wav_writer.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq {
namespace {

namespace stdfs = std::filesystem;

using testing::EnvVar;

// Rig's constructor applies these. script_host may stay empty; when set, it runs after the default
// 16 kHz mono configuration and before the application state is built, so it can override that
// configuration or make the device fail.
struct RigOptions {
  bool helper = true;  // a stand-in helper that answers a header and waits for its input to close
  std::function<void(fakes::FakeAudioHost&)> script_host;
  std::string quorvane = "quorvane";  // the stand-in beside this test program
};

// A whole application state in a temporary home. Tests keep the shared pointers to script the
// fakes or look at them, and issue commands through call(). The events vector is filled by the
// subscriber and must be read under ev_mu, as count() and payloads() do.
struct Rig {
  test::TempHome home;
  std::shared_ptr<fakes::FakeAudioHost> host = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<testing::FakeSpeechEngine> engine = std::make_shared<testing::FakeSpeechEngine>();
  std::shared_ptr<fakes::FakeShortcuts> shortcuts = std::make_shared<fakes::FakeShortcuts>();
  std::shared_ptr<fakes::FakeNotifier> notifier = std::make_shared<fakes::FakeNotifier>();
  std::shared_ptr<fakes::FakeTray> tray = std::make_shared<fakes::FakeTray>();
  app::QueueMainThread main;
  std::unique_ptr<app::App> app;
  std::thread loop;
  commands::Registry registry = commands::build_registry();
  std::mutex ev_mu;
  std::vector<std::pair<std::string, Json>> events;

  explicit Rig(RigOptions o = {}) {
    stdfs::create_directories(home.logs());
    diagnostics::reset_logs_dir_for_testing(home.logs());
    host->set_config({16000, 1, audio_input::SampleFormat::I16});
    if (o.script_host) o.script_host(*host);
    app::Services sv;
    sv.speech_engine = engine;
    sv.capture.host = host;
    sv.capture.start_wait_ms = 100;
    // The script prints one header line and then sits in cat until its standard input closes, so
    // the capture counts as running but no system samples ever follow.
    if (o.helper) {
      const stdfs::path h = home.root / "sonvesta";
      std::ofstream(h) << "#!/bin/bash\nprintf 'AUDIO sr=16000 ch=1 fmt=f32\\n'\ncat >/dev/null\n";
      ::chmod(h.c_str(), 0755);
      sv.sonvesta.build_path = h.string();
    } else {
      // Both the path and the name point at nothing, so neither way of finding a helper can
      // succeed.
      sv.sonvesta.build_path = (home.root / "missing").string();
      sv.sonvesta.name = "tq-no-such-helper";
    }
    sv.shortcuts = shortcuts;
    sv.notifier = notifier;
    sv.tray = tray;
    sv.window = std::make_shared<fakes::FakeMainWindow>();
    sv.retro_ready_wait_ms = 2000;
    sv.quorvane_name = o.quorvane;
    // The application gets an empty registry because call() looks commands up in the rig's own
    // one. The App has to exist before the next line, which passes its pointer into the state.
    app = std::make_unique<app::App>(main, commands::Registry{});
    app->manage(app::AppState::build(db::Db::open((home.root / "q.sqlite").string()).value(), sv, app.get()));
    app->events().subscribe([this](const std::string& n, const Json& p) {
      std::lock_guard lk(ev_mu);
      events.emplace_back(n, p);
    });
    // Work posted to the main queue runs on this thread, while command bodies run on the test's
    // own thread through call().
    loop = std::thread([this] { main.run(); });
  }
  // The order matters. Capture and buffer are stopped while the main loop still runs, then the
  // loop is joined so that nothing queued can touch the application, and then the application
  // goes. Resetting it by hand is needed: by default ev_mu and events, declared later, would be
  // destroyed before it, although its subscriber uses them.
  ~Rig() {
    (void)call("audio_stop");
    (void)call("retro_disarm");
    main.quit();
    loop.join();
    app.reset();
    diagnostics::reset_logs_dir_for_testing(std::nullopt);
  }
  app::AppState& st() { return *app->state(); }
  // Decodes the arguments against the command's declaration and runs the body directly on the
  // calling thread, without the dispatcher or the main queue. A decoding failure comes back as a
  // rejected outcome, as a failing body's would. The name must be registered, since the command is
  // dereferenced right after the check.
  commands::Outcome call(const std::string& name, const Json& args = Json::object()) {
    const commands::Command* cmd = registry.find(name);
    EXPECT_TRUE(cmd) << name;
    if (Status d = commands::decode_args(*cmd, args); !d.ok()) return commands::Outcome::reject(d.error().message());
    commands::Ctx ctx{st(), *app};
    return cmd->body(ctx, commands::Args(args));
  }
  stdfs::path recordings() const { return home.data() / "recordings"; }
  // Names, not paths, of the recordings that start with the prefix. The error code makes a folder
  // that does not exist yet give an empty list instead of an exception, which the cases expecting
  // no files rely on.
  std::vector<std::string> files(const std::string& prefix) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(recordings(), ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
  // Two locks are taken, the holder's first and then the inner state's own mutex. The reason is
  // copied out while both are held.
  std::optional<std::string> inc_reason() {
    auto inc = st().incremental.lock();
    std::lock_guard lk(inc->state->mu);
    return inc->state->value.reason;
  }
  size_t count(const std::string& event) {
    std::lock_guard lk(ev_mu);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.first == event; });
  }
  // Copies the payloads in the order they arrived, so a test can compare a list taken after the
  // start with one taken after the stop.
  std::vector<Json> payloads(const std::string& event) {
    std::lock_guard lk(ev_mu);
    std::vector<Json> out;
    for (auto& e : events)
      if (e.first == event) out.push_back(e.second);
    return out;
  }
  // A journal that cannot be read counts as empty, so a test expecting no entry also passes when
  // no file was written.
  std::string journal() {
    auto r = fs::read_file(home.logs() / diagnostics::kErrorsFile);
    return r.ok() ? r.value() : "";
  }
  // Puts 4096 identical bytes where the model cache expects the file. That is enough here because
  // the speech engine is a fake and the tests depend on the file being present, not on its
  // content.
  void cache_model(const std::string& file) {
    auto p = models::cache_path(home.data(), file);
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file_atomic(p, std::string(4096, 'm')).ok());
  }
};

const std::string kModelId = catalog::whisper_options().front().id;

// Polls every 10 ms on the calling thread. The condition is tried before the deadline is looked
// at, so it is evaluated at least once. A false return means it did not hold in time, and callers
// have to assert on it.
bool wait_for(const std::function<bool()>& f, int64_t ms = 5000) {
  const int64_t until = mono_ms() + ms;
  while (!f()) {
    if (mono_ms() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}


// Each row gets a fresh Rig, starts a recording, compares the handles, the incremental state and
// the manifest with the row, then stops. A row that expects failure ends early, after checking
// that the attempt left nothing behind.
TEST(RecordStart, Cases) {
  struct Case {
    std::string name;
    RigOptions rig;
    Json args;
    // Counted in samples. A non-zero value makes the row call start_recording directly with that
    // many samples, because the audio_start arguments used here carry no audio; the row's args are
    // then unused.
    size_t pre_roll = 0;
    bool force_offline = false;
    bool cache_model = false;
    // Expected.
    bool ok = true;
    std::string error;
    bool sys = true;
    // An empty value means live transcription was prepared; otherwise this is the exact reason it
    // was not.
    std::optional<std::string> inc_reason;
    // How far the manifest's start lies before the call, in whole seconds of pre-roll at 16 kHz:
    // 480,000 / 16,000 gives 30, while 15,999 samples fall one short of a second and give 0.
    int64_t started_behind_secs = 0;
  };
  const std::string no_model = "no whisper model prepared at record start";
  // The empty id row has the model file on disk and still reports no model, so a cached file alone
  // is not enough: the request must name it. The force-offline row has both a cached model and a
  // valid id, which leaves the environment variable as the sole cause of its reason.
  std::vector<Case> cases = {
      {"no model id", {}, {{"whisperId", nullptr}, {"language", nullptr}}, 0, false, false, true, "", true, no_model},
      {"empty model id", {}, {{"whisperId", ""}}, 0, false, true, true, "", true, no_model},
      {"unknown model id", {}, {{"whisperId", "nope"}}, 0, false, false, true, "", true, no_model},
      {"model not downloaded", {}, {{"whisperId", kModelId}}, 0, false, false, true, "", true, no_model},
      {"model cached", {}, {{"whisperId", kModelId}, {"language", "de"}}, 0, false, true, true, "", true, std::nullopt},
      {"no helper", {.helper = false}, Json::object(), 0, false, false, true, "", false, no_model},
      {"microphone denied",
       {.script_host = [](fakes::FakeAudioHost& h) { h.fail_build("permission denied by the sound server"); }},
       Json::object(), 0, false, false, false, "permission denied by the sound server"},
      {"force offline", {}, {{"whisperId", kModelId}}, 0, true, true, true, "", true, "TARNQUILL_FORCE_OFFLINE set"},
      {"pre-roll 30 s", {}, Json::object(), 480'000, false, false, true, "", true, no_model, 30},
      {"pre-roll 999 ms", {}, Json::object(), 15'999, false, false, true, "", true, no_model, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.rig);
    // Set after the rig has built its state, so the force-offline row passes only if the variable
    // is consulted at record start.
    EnvVar off("TARNQUILL_FORCE_OFFLINE", c.force_offline ? "1" : nullptr);
    if (c.cache_model) rig.cache_model(catalog::whisper_by_id(kModelId)->file);
    const int64_t before = now_secs();
    Result<commands::CaptureHandles> h = make_error("not run");
    if (c.pre_roll) {
      std::vector<int16_t> pre(c.pre_roll);
      // A repeating ramp between -1000 and 999. Sample 0 is -1000 and sample 1 is 37 - 1000 =
      // -963, a value that silence or a shifted track would not show; the check at the end of the
      // case reads sample 1.
      for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
      h = commands::start_recording(*rig.app, rig.st(), std::nullopt, std::nullopt, pre);
    } else {
      // The command's JSON answer is turned back into CaptureHandles so that both ways of starting
      // share the checks below. The size check pins the answer to exactly these four keys, with
      // null standing for an absent path or warning.
      auto o = rig.call("audio_start", c.args);
      if (o.ok) {
        commands::CaptureHandles ch;
        ch.mic_path = o.value["mic_path"];
        if (o.value["sys_path"].is_string()) ch.sys_path = o.value["sys_path"].get<std::string>();
        if (o.value["warning"].is_string()) ch.warning = o.value["warning"].get<std::string>();
        ch.session_id = o.value["session_id"];
        EXPECT_EQ(o.value.size(), 4u);
        h = ch;
      } else {
        h = Error(o.value.get<std::string>());
      }
    }
    const int64_t after = now_secs();
    ASSERT_EQ(h.ok(), c.ok) << (h.ok() ? "" : h.error().message());
    // The system capture is started along with the microphone, so a microphone failure has to undo
    // it: no system track, no manifest and no running helper may remain.
    if (!c.ok) {
      EXPECT_EQ(h.error().message(), c.error);
      EXPECT_TRUE(rig.files("sys-").empty()) << "the system capture this call started is gone";
      EXPECT_TRUE(rig.files("session-").empty()) << "no manifest";
      EXPECT_FALSE(rig.st().sonvesta.lock()->running());
      continue;
    }
    EXPECT_EQ(h.value().sys_path.has_value(), c.sys);
    if (!c.sys) {
      ASSERT_TRUE(h.value().warning);
      // Only the fixed text around the parentheses is compared; the cause between them is left
      // open.
      EXPECT_EQ(h.value().warning->rfind("System audio could not start (", 0), 0u) << *h.value().warning;
      EXPECT_NE(h.value().warning->find("). Only your microphone is being recorded."), std::string::npos);
    } else {
      EXPECT_FALSE(h.value().warning);
    }
    EXPECT_EQ(rig.inc_reason(), c.inc_reason);
    // Loading the model is separate from live transcription: the force-offline row expects one
    // load as well, because its model is cached and named. Rows without a cached file, or with an
    // empty id, expect none.
    const bool loads = c.cache_model && c.args.value("whisperId", Json()) == kModelId;
    EXPECT_EQ(rig.engine->script->loads, loads ? 1 : 0) << "pre-loaded only with a cached model";
    // Among the rows that get this far, only "model cached" has no reason, and it is the one that
    // asks for German.
    if (!c.inc_reason) { EXPECT_EQ(rig.st().transcriber.lock()->language(), std::optional<std::string>("de")); }
    auto m = session::read_by_id(rig.recordings(), h.value().session_id);
    ASSERT_TRUE(m.ok()) << m.error().chain();
    EXPECT_EQ(m.value().mic_path, h.value().mic_path);
    EXPECT_EQ(m.value().sys_path, h.value().sys_path);
    // The start time cannot be known exactly, so it is bracketed by clock readings from before and
    // after the call, both moved back by the pre-roll. With 30 s of pre-roll it must lie between
    // before - 30 and after - 30.
    EXPECT_GE(m.value().started_at, before - c.started_behind_secs);
    EXPECT_LE(m.value().started_at, after - c.started_behind_secs);
    EXPECT_EQ(m.value().title_hint, "");
    EXPECT_FALSE(m.value().finalized);

    auto stop = rig.call("audio_stop");
    ASSERT_TRUE(stop.ok);
    EXPECT_EQ(stop.value["mic_path"], h.value().mic_path);
    EXPECT_EQ(stop.value["sys_path"], h.value().sys_path ? Json(*h.value().sys_path) : Json(nullptr));
    if (c.pre_roll) {
      auto wav = transcriber::read_wav_as_f32(h.value().mic_path);
      ASSERT_TRUE(wav.ok());
      // The track may be longer than the pre-roll, since live samples can follow it. Reading a
      // float back as a 16-bit value takes the factor 32768.
      ASSERT_GE(wav.value().size(), c.pre_roll);
      EXPECT_NEAR(wav.value()[1] * 32768.0f, 37 - 1000, 0.5f) << "the pre-roll heads the track";
    }
  }
}

// A refused second start must not run the clean-up of a failed first one: microphone and helper
// belong to the recording already under way.
TEST(RecordStart, WhileRecordingKeepsTheRunningOneAndStopIsIdempotent) {
  Rig rig;
  auto first = rig.call("audio_start");
  ASSERT_TRUE(first.ok) << first.value.dump();
  auto second = rig.call("audio_start");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "already capturing");
  EXPECT_TRUE(rig.st().audio.lock()->running());
  EXPECT_TRUE(rig.st().sonvesta.lock()->running()) << "a system capture this call did not start stays";
  // The helper's reader creates the track when the header arrives.
  EXPECT_TRUE(wait_for([&] { return rig.files("sys-").size() == 1; }));

  auto perm = rig.call("request_permissions");
  ASSERT_TRUE(perm.ok);
  // With a capture running, the microphone answer is "unknown"; an idle rig whose device works
  // answers "prompted" in the next test.
  EXPECT_EQ(perm.value, (Json{{"microphone", "unknown"}, {"screen_recording", "granted"}}));
  EXPECT_TRUE(rig.st().audio.lock()->running()) << "the probe leaves the running capture alone";

  auto stop = rig.call("audio_stop");
  EXPECT_EQ(stop.value["mic_path"], first.value["mic_path"]);
  // A repeated stop still succeeds but has no paths left to give, so both come back as null.
  EXPECT_EQ(rig.call("audio_stop").value, (Json{{"mic_path", nullptr}, {"sys_path", nullptr}}));
  EXPECT_EQ(rig.count("muteguard://status"), 0u);
}

TEST(Permissions, ProbeAnswersAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeAudioHost&)> script;
    bool monitor;
    Json expect;
  };
  const Case cases[] = {
      {"works", {}, true, {{"microphone", "prompted"}, {"screen_recording", "granted"}}},
      {"refused", [](fakes::FakeAudioHost& h) { h.fail_build("Access denied"); }, false,
       {{"microphone", "denied"}, {"screen_recording", "denied"}}},
      {"no device", [](fakes::FakeAudioHost& h) { h.set_no_device(); }, true,
       {{"microphone", "unknown"}, {"screen_recording", "granted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.script_host = c.script});
    // The screen_recording answer follows this flag: true gives "granted", false gives "denied".
    // It is independent of the microphone, as the row without a device shows.
    rig.host->output_monitor = c.monitor;
    const stdfs::path tmp = rig.home.root / "tmp";
    stdfs::create_directories(tmp);
    // Temporary files are redirected to an empty folder of the test's own, so anything the probe
    // leaves behind is visible as a non-empty folder.
    EnvVar tmpdir("TMPDIR", tmp.c_str());
    auto o = rig.call("request_permissions");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.value, c.expect);
    EXPECT_TRUE(stdfs::is_empty(tmp)) << "the probe folder is removed";
  }
}

// ---- recovery ----

void write_track(const stdfs::path& p, size_t samples, float amplitude) {
  auto w = wav_writer::WavWriter::create(p);
  ASSERT_TRUE(w.ok());
  std::vector<int16_t> s(samples);
  // A square wave that changes sign every 20 samples, which is 400 Hz at 16 kHz. An amplitude of
  // 0.3 gives samples of plus or minus 9830, and 0 gives true silence.
  for (size_t i = 0; i < samples; ++i)
    s[i] = static_cast<int16_t>(amplitude * 32767.0f * ((i / 20) % 2 ? 1.0f : -1.0f));
  ASSERT_TRUE(w.value().write_samples(s).ok());
  ASSERT_TRUE(w.value().finalize().ok());
}

// Every row leaves a manifest and its tracks on disk, as an interrupted recording would, and asks
// for finalisation. The rows vary whether the audio is loud, what the engine returns and what the
// manifest had saved, which together decide transcript, title and journal entry.
TEST(Recovery, Cases) {
  struct Case {
    std::string name;
    bool loud;
    bool sys_file;
    // Returned for every engine call whatever audio is passed in, so the microphone and system
    // tracks are not told apart.
    std::vector<transcriber::EngineSegment> fresh;  // the engine's answer
    bool engine_fails;
    std::string saved;  // the manifest's live transcript
    std::string title_hint;
    // Expected.
    std::string error;  // empty: saved
    // Left empty on a row that succeeds, it means the fresh segment's text has to appear somewhere
    // in the transcript.
    std::string transcript;
    std::string title;
    // Left empty, it means the journal must hold no session-finalize entry at all.
    std::string journal;
  };
  const std::string none = "No speech was detected in this recording.";
  // Blank and padded values are handled differently. A title hint of two spaces falls back to
  // "Recovered meeting", yet " Spaced " is kept with its spaces. The saved transcript is trimmed
  // to "live text", and a lone space counts as nothing saved, which turns an engine failure into
  // an error.
  const Case cases[] = {
      {"silent", false, true, {}, false, "", "Standup", "", none, "Standup", ""},
      {"non-silent, nothing", true, true, {}, false, "", "", "", none, "Recovered meeting",
       "non-silent audio produced no transcript on recovery"},
      {"fresh wins over saved", true, true, {{0, 100, " hello there"}}, false, "live text", "  ", "", "", "Recovered meeting", ""},
      {"failed, saved transcript", true, true, {}, true, "  live text \n", " Spaced ", "", "live text", " Spaced ",
       "recovery transcription failed: "},
      {"failed, nothing saved", true, true, {}, true, " ", "", "transcription failed: ", "", "", ""},
      {"system file gone", true, false, {{0, 100, "solo"}}, false, "", "", "", "", "Recovered meeting", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cache_model(catalog::whisper_by_id(kModelId)->file);
    // The model file is on disk in every row, so the failing rows get past the cache lookup and
    // fail when the engine loads it.
    if (c.engine_fails) rig.engine->script->load_error = Error("bad model file");
    rig.engine->script->on_full = [&c](std::span<const float>) {
      return Result<std::vector<transcriber::EngineSegment>>(c.fresh);
    };
    const std::string id = random::uuid_v4();
    const auto mic = rig.recordings() / ("rec-" + random::uuid_v4() + ".wav");
    const auto sys = rig.recordings() / ("sys-" + random::uuid_v4() + ".wav");
    stdfs::create_directories(rig.recordings());
    // 56,000 samples are 3.5 s. The half second is there to show that the end time is cut to whole
    // seconds: 1,700,000,000 + 3. The system track is exactly 3 s and silent in every row, so the
    // microphone alone decides whether the recording counts as silent.
    write_track(mic, 16000 * 3 + 8000, c.loud ? 0.3f : 0.0f);
    if (c.sys_file) write_track(sys, 16000 * 3, 0.0f);
    // The system path is recorded even when its file was not written, which is how the "system
    // file gone" row comes about.
    auto m = session::SessionManifest::create(id, mic.string(), sys.string(), 1'700'000'000, c.title_hint);
    m.incremental_transcript = c.saved;
    ASSERT_TRUE(session::write(rig.recordings(), m).ok());

    // The notes model asked for is not on disk: a spoken recovery gets the polish's own note.
    auto o = rig.call("finalize_session_from_disk", {{"sessionId", id}, {"whisperModelId", kModelId}, {"diarize", true},
                                                     {"llmModelId", "not-downloaded"}, {"enhanceSystemPrompt", "Polish."}});
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok);
      EXPECT_EQ(o.value.get<std::string>().rfind(c.error, 0), 0u) << o.value.dump();
      // A failed recovery must keep the manifest, otherwise the recording could not be offered a
      // second time.
      EXPECT_TRUE(stdfs::exists(session::manifest_path(rig.recordings(), id))) << "offered again";
      continue;
    }
    ASSERT_TRUE(o.ok) << o.value.dump();
    // substr(1) drops the first character of the segment, so " hello there" is searched for as
    // "hello there" and "solo" as "olo". That way the search does not depend on the leading space
    // being kept.
    if (!c.transcript.empty()) EXPECT_EQ(o.value["transcript"], c.transcript);
    else EXPECT_NE(o.value["transcript"].get<std::string>().find(c.fresh.front().text.substr(1)), std::string::npos);
    EXPECT_EQ(o.value["title"], c.title);
    // A recording without speech is not sent for polishing, so its notes stay empty. A transcript
    // taken from the saved text is polished like a fresh one and gets the same note.
    if (o.value["transcript"] == "No speech was detected in this recording.") EXPECT_EQ(o.value["enhanced_notes"], "");
    else EXPECT_NE(o.value["enhanced_notes"].get<std::string>().find("Notes polishing is unavailable"), std::string::npos);
    EXPECT_EQ(o.value["started_at"], 1'700'000'000);
    EXPECT_EQ(o.value["ended_at"], 1'700'000'003) << "whole seconds of the microphone track";
    if (!c.journal.empty()) EXPECT_NE(rig.journal().find(c.journal), std::string::npos) << rig.journal();
    else EXPECT_EQ(rig.journal().find("session-finalize"), std::string::npos) << rig.journal();
    EXPECT_FALSE(stdfs::exists(session::manifest_path(rig.recordings(), id))) << "retired";
    auto stored = rig.call("get_meeting", {{"id", o.value["id"]}});
    EXPECT_EQ(stored.value, o.value);
  }
}

// One session id is taken through its stages: a manifest without a microphone path, one naming a
// track that was never written, then updates and removal. Each write replaces the previous
// manifest, so the steps depend on their order.
TEST(Recovery, RejectionsAndManifestUpdates) {
  Rig rig;
  const auto dir = rig.recordings();
  const std::string unknown = random::uuid_v4();
  auto o = rig.call("finalize_session_from_disk", {{"sessionId", unknown}, {"whisperModelId", kModelId}, {"diarize", false}});
  EXPECT_EQ(o.value.get<std::string>().rfind("no session manifest for " + unknown + ": ", 0), 0u) << o.value.dump();

  const std::string id = random::uuid_v4();
  const auto mic = dir / ("rec-" + random::uuid_v4() + ".wav");
  ASSERT_TRUE(session::write(dir, session::SessionManifest::create(id, std::nullopt, std::nullopt, 5, "")).ok());
  EXPECT_EQ(rig.call("finalize_session_from_disk", {{"sessionId", id}, {"whisperModelId", kModelId}, {"diarize", false}}).value,
            "session has no mic recording");
  ASSERT_TRUE(session::write(dir, session::SessionManifest::create(id, mic.string(), std::nullopt, 5, "")).ok());
  EXPECT_EQ(rig.call("finalize_session_from_disk", {{"sessionId", id}, {"whisperModelId", kModelId}, {"diarize", false}}).value,
            "mic wav missing on disk: " + mic.string());

  // An unchanged update leaves the file alone; a change rewrites it.
  const auto path = session::manifest_path(dir, id);
  EXPECT_TRUE(rig.call("session_manifest_update", {{"sessionId", id}, {"transcript", "a"}, {"titleHint", "T"}}).ok);
  // The file's time is set far into the past, so any rewrite would move it visibly without waiting
  // for the clock to advance.
  struct utimbuf old {1'000'000'000, 1'000'000'000};
  ASSERT_EQ(utime(path.c_str(), &old), 0);
  EXPECT_EQ(rig.call("session_manifest_update", {{"sessionId", id}, {"transcript", "a"}, {"titleHint", "T"}}).value, nullptr);
  // Leaving out titleHint keeps the stored one and does not count as a change; "T" is still there
  // after the transcript becomes "b".
  EXPECT_EQ(rig.call("session_manifest_update", {{"sessionId", id}, {"transcript", "a"}}).value, nullptr);
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1'000'000'000) << "not rewritten";
  EXPECT_TRUE(rig.call("session_manifest_update", {{"sessionId", id}, {"transcript", "b"}}).ok);
  EXPECT_EQ(session::read_by_id(dir, id).value().incremental_transcript, "b");
  EXPECT_EQ(session::read_by_id(dir, id).value().title_hint, "T");
  // Updating an unknown session answers null like a successful update, whereas finalising one is
  // rejected.
  EXPECT_EQ(rig.call("session_manifest_update", {{"sessionId", unknown}, {"transcript", "x"}}).value, nullptr);

  EXPECT_EQ(rig.call("clear_session", {{"sessionId", id}}).value, nullptr);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(rig.call("clear_session", {{"sessionId", id}}).value, nullptr) << "already gone";

  // The finalisation only reads tracks of the recordings folder.
  auto t = rig.call("transcribe_recording", {{"micPath", "/etc/hostname"}, {"modelId", kModelId}, {"diarize", false}});
  EXPECT_FALSE(t.ok);
  EXPECT_NE(t.value.get<std::string>().find("not a track in the recordings folder"), std::string::npos);
}

// ---- Duvez-Ureved over the real record start ----


TEST(RetroCommands, CaptureStartsARecordingWithThePreRollAndReArmsAfterStop) {
  Rig rig;
  auto armed = rig.call("retro_arm", {{"bufferMin", 7}});
  ASSERT_TRUE(armed.ok) << armed.value.dump();
  EXPECT_EQ(armed.value["armed"], true);
  // The buffer keeps a length it was given (the status and the usage event say 7).
  EXPECT_EQ(armed.value["buffer_min"], 7);
  EXPECT_EQ(rig.call("retro_status").value, armed.value);
  EXPECT_EQ(rig.st().retro_tray->armed_minutes(), std::optional<uint32_t>(7)) << "published for the tray";
  // Two seconds of buffered microphone.
  std::vector<int16_t> chunk(1600, 1234);
  // Twenty chunks of 1,600 samples are 32,000 samples, or 2 s at 16 kHz. The constant 1234 makes
  // the buffered audio recognisable in the finished track.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rig.host->push_i16(chunk));
  // Waiting for 1,900 ms rather than 2,000 leaves room for one 100 ms chunk.
  ASSERT_TRUE(wait_for([&] { return rig.call("retro_status").value["buffered_ms"].get<uint64_t>() >= 1900; }));

  const int64_t before = now_secs();
  auto cap = rig.call("retro_capture_start", {{"entry", "HOTKEY"}});
  ASSERT_TRUE(cap.ok) << cap.value.dump();
  EXPECT_GE(cap.value["preroll_ms"].get<uint64_t>(), 1900u);
  EXPECT_TRUE(cap.value["sys_path"].is_string());
  auto m = session::read_by_id(rig.recordings(), cap.value["session_id"].get<std::string>());
  ASSERT_TRUE(m.ok());
  // The two bounds allow for whole-second rounding. At least 1.9 s of buffer puts the start one
  // full second or more before now, and a buffer of 2 s cannot put it earlier than before - 2.
  EXPECT_LE(m.value().started_at, now_secs() - 1) << "the manifest starts the pre-roll earlier";
  EXPECT_GE(m.value().started_at, before - 2);
  EXPECT_EQ(rig.call("retro_status").value["suspended"], true);
  EXPECT_FALSE(rig.call("retro_arm", {{"bufferMin", 5}}).ok) << "no arming while recording";

  auto stop = rig.call("audio_stop");
  ASSERT_TRUE(stop.ok);
  auto wav = transcriber::read_wav_as_f32(cap.value["mic_path"].get<std::string>());
  ASSERT_TRUE(wav.ok());
  ASSERT_GE(wav.value().size(), 16000u);
  // Any sample inside the pre-roll would do, since all pushed samples are equal. The tolerance of
  // 1 covers the conversion to float and back.
  EXPECT_NEAR(wav.value()[100] * 32768.0f, 1234.0f, 1.0f) << "the buffered audio heads the track";
  // Polled because re-arming may still be under way when audio_stop has answered.
  EXPECT_TRUE(wait_for([&] { return rig.call("retro_status").value["armed"] == true; })) << "re-armed after stop";
  EXPECT_EQ(rig.call("retro_status").value["buffer_min"], 7) << "with the settings it was suspended with";
}

// The failure is set after arming, so the buffer exists and only streams built later fail. It
// stays in force, which is why the buffer cannot come back after the failed start and the second
// attempt finds nothing armed.
TEST(RetroCommands, AFailedStartRejectsMicUnavailable) {
  Rig rig;
  ASSERT_TRUE(rig.call("retro_arm", {{"bufferMin", 5}}).ok);
  rig.host->fail_build("device busy");  // the ring's stream is built; the recording's is not
  auto cap = rig.call("retro_capture_start");
  ASSERT_FALSE(cap.ok);
  EXPECT_EQ(cap.value["code"], "mic_unavailable");
  EXPECT_EQ(cap.value["message"], "device busy");
  // As with audio_start, the system capture begun for this recording is undone.
  EXPECT_TRUE(rig.files("sys-").empty());
  EXPECT_NE(rig.journal().find("splice session start failed: device busy"), std::string::npos);
  auto not_armed = rig.call("retro_capture_start");
  EXPECT_EQ(not_armed.value["code"], "not_armed") << "the re-arm failed too";
}

// A host whose device answers only when the test lets it: an arming waits meanwhile.
class GatedHost final : public audio_input::AudioHost {
 public:
  explicit GatedHost(std::shared_ptr<audio_input::AudioHost> inner) : inner_(std::move(inner)) {}
  // Reports that a caller has arrived, then holds it until open() is called. open_ is never
  // cleared, so later calls pass straight through.
  std::shared_ptr<audio_input::InputDevice> default_input_device() override {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return inner_->default_input_device();
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // waiting_ stays set once a caller has arrived, so it does not matter whether the arming or this
  // wait comes first. After five seconds it returns false instead of hanging the test.
  bool wait_waiting() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return waiting_; });
  }

 private:
  std::shared_ptr<audio_input::AudioHost> inner_;
  std::mutex mu_;
  // One condition variable serves two different conditions, hence notify_all and a predicate on
  // both waits.
  std::condition_variable cv_;
  bool waiting_ = false, open_ = false;
};

// The state is built by hand instead of with Rig, because the gate has to sit in front of the fake
// host.
TEST(RetroCommands, TrayHooksAnswerWhileAnArmingWaits) {
  test::TempHome home;
  auto fake = std::make_shared<fakes::FakeAudioHost>();
  auto gated = std::make_shared<GatedHost>(fake);
  app::Services sv;
  sv.capture.host = gated;
  sv.tray = std::make_shared<fakes::FakeTray>();
  sv.shortcuts = std::make_shared<fakes::FakeShortcuts>();
  sv.retro_ready_wait_ms = 5000;
  app::QueueMainThread main;
  app::App app(main, commands::Registry{});
  app.manage(app::AppState::build(db::Db::open((home.root / "q.sqlite").string()).value(), sv, &app));
  auto mgr = app.state()->retro_manager();
  // retro_arm blocks inside the gated host, so it needs a thread of its own; the test goes on only
  // once that thread is known to be held there.
  std::thread arm([&] { (void)mgr->retro_arm(5, std::nullopt); });
  ASSERT_TRUE(gated->wait_waiting());
  const int64_t t0 = mono_ms();
  EXPECT_EQ(app.state()->retro_tray->armed_minutes(), std::nullopt);
  EXPECT_EQ(app.state()->retro_tray->active_hotkey(), std::nullopt);
  EXPECT_LT(mono_ms() - t0, 500) << "the tray's reads do not wait for the arming";
  gated->open();
  // After the join retro_arm has returned, so the published values can be read at once without
  // polling.
  arm.join();
  EXPECT_EQ(app.state()->retro_tray->armed_minutes(), std::optional<uint32_t>(5));
  ASSERT_TRUE(app.state()->retro_tray->active_hotkey());
  EXPECT_EQ(app.state()->retro_tray->active_hotkey()->key, "KeyR");
  (void)mgr->retro_disarm();
}


// ---- the awareness steps of record start and stop ----

void save_switch(const stdfs::path& file, bool on) {
  // Both switches, the guard's and the watcher's, are stored with the same settings function; only
  // the file differs.
  stdfs::create_directories(file.parent_path());
  meeting_watcher::save_settings(file, on);
}

// Each refusing row breaks one condition and keeps the others met, so the reason it gets can be
// traced to that condition. Just the last row meets them all and arms.
TEST(RecordStart, DezoDovidArmsOrSaysWhyNot) {
  struct Case {
    std::string name;
    bool guard, watcher;
    // The profile counts only when its tag matches the embedder in use. A profile with a different
    // tag gives the same reason as having no profile.
    std::optional<std::string> owner_tag;  // none: no owner profile
    bool models_cached;
    // Expected.
    std::optional<std::string> reason;  // none: armed
    // Being switched off is the one silent refusal; every other outcome is logged and sent as an
    // event.
    bool announced;                     // the log line and the status event
  };
  const std::string tag = "wespeaker-ecapa512-lm";
  const Case cases[] = {
      {"switched off", false, true, tag, true, "disabled", false},
      {"watcher off", true, false, tag, true, "watcher_disabled", true},
      {"owner of another embedder", true, true, "wespeaker-resnet34", true, "no_voiceprint", true},
      {"no owner", true, true, std::nullopt, true, "no_voiceprint", true},
      {"no speaker models", true, true, tag, false, "speaker_models_missing", true},
      {"models cached, paths unset", true, true, tag, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    save_switch(rig.home.data() / "mute_guard.json", c.guard);
    save_switch(rig.home.data() / "watcher.json", c.watcher);
    if (c.owner_tag) {
      db::SpeakerProfile owner;
      owner.id = owner.name = "__owner__";
      owner.embedding = {0.6f, 0.8f};
      owner.embedder_tag = *c.owner_tag;
      ASSERT_TRUE(rig.st().db.lock()->upsert_speaker_profile(owner).ok());
    }
    if (c.models_cached) {
      rig.cache_model(diarizer::kSegmentationFile);
      rig.cache_model(diarizer::kEmbeddingFile);
    }
    ::testing::internal::CaptureStderr();
    auto started = rig.call("audio_start");
    // The capture covers the start alone and is closed before the first assertion can leave the
    // test.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_TRUE(rig.st().watcher_shared->recording.load());
    {
      // The lock is confined to this block because audio_stop changes the same session; still
      // holding it there could block the stop.
      auto session = rig.st().mute_guard.lock();
      EXPECT_EQ(session->reason, c.reason);
      EXPECT_EQ(session->armed, !c.reason);
      EXPECT_EQ(session->worker.has_value(), !c.reason);
    }
    const std::vector<Json> at_start = rig.payloads("muteguard://status");
    if (!c.announced) {
      EXPECT_TRUE(at_start.empty());
      EXPECT_EQ(log.find("[mute-guard]"), std::string::npos) << log;
    } else if (c.reason) {
      ASSERT_EQ(at_start.size(), 1u);
      // The dumped text is compared, not the parsed object, so key order is checked too. The
      // doubled braces are fmt's escape for literal ones.
      EXPECT_EQ(json::dump(at_start[0]),
                fmt::format(R"({{"armed":false,"reason":"{}","snoozed":false,"not_me_count":0}})", *c.reason));
      EXPECT_NE(log.find("[mute-guard] not armed: " + *c.reason), std::string::npos) << log;
    } else {
      ASSERT_EQ(at_start.size(), 1u);
      EXPECT_EQ(at_start[0]["armed"], true);
      EXPECT_NE(log.find("[mute-guard] armed (owner gate + watcher mute stream)"), std::string::npos) << log;
    }

    ASSERT_TRUE(rig.call("audio_stop").ok);
    EXPECT_FALSE(rig.st().watcher_shared->recording.load());
    const std::vector<Json> all = rig.payloads("muteguard://status");
    // Only an armed guard has something to end, so an armed row sees a second event at stop and a
    // refused row sees no more than it had at the start.
    if (c.reason) {
      EXPECT_EQ(all.size(), at_start.size()) << "nothing at stop when not armed";
    } else {
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(json::dump(all[1]), R"({"armed":false,"reason":null,"snoozed":false,"not_me_count":0})");
    }
    // Declared after rig and therefore released first, before Rig's destructor calls audio_stop
    // again.
    auto session = rig.st().mute_guard.lock();
    EXPECT_FALSE(session->armed);
    EXPECT_FALSE(session->worker.has_value());
    EXPECT_EQ(session->reason, c.reason) << "the start's reason stays";
  }
}

// The attendance is closed in both rows, while the vision summary is replaced only when the helper
// was found and its worker ran. Without it the recording goes on and the earlier summary is left
// in place.
TEST(RecordStop, ClosesTheAttendanceAndStagesTheVisionSummary) {
  struct Case {
    std::string name;
    std::string quorvane;
    bool summary_replaced;
  };
  const Case cases[] = {
      {"helper found", "quorvane", true},
      {"no helper", "tq-no-such-helper", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.quorvane = c.quorvane});
    vision_worker::VisionSummary earlier;
    // A marker no replacement is expected to carry: finding 999 after the stop means the old
    // summary survived.
    earlier.passes = 999;
    *rig.st().vision_summary.lock() = earlier;

    ::testing::internal::CaptureStderr();
    auto started = rig.call("audio_start");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(log.find("[vision] autocapture skipped: sidecar not found: ") != std::string::npos, !c.summary_replaced)
        << log;
    EXPECT_EQ(rig.st().vision_worker.lock()->running(), c.summary_replaced);
    EXPECT_TRUE(rig.st().roster_tap.lock()->running());

    // The tap subscribes when its thread starts: send until it has the row.
    const uint64_t seen_at = 1'000;
    // Broadcasts sent before the subscription are lost, hence the repetition. Every one carries
    // the same name and time, and the later check for exactly one row also shows that repeats do
    // not add rows.
    ASSERT_TRUE(wait_for([&] {
      rig.st().watcher_shared->broadcast(meeting_watcher::events::Roster{{"Ada Lovelace"}, seen_at,
                                                                          meeting_watcher::MeetingApp::Teams});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return !rig.st().roster_state.lock()->rows.empty();
    }));
    // The leaving time is taken from the clock at stop, so it is bracketed by these two readings.
    // The joining time is the broadcast's own 1,000, not the moment it was received.
    const uint64_t before = static_cast<uint64_t>(tq::now_ms());
    auto stop = rig.call("audio_stop");
    const uint64_t after = static_cast<uint64_t>(tq::now_ms());
    ASSERT_TRUE(stop.ok);
    EXPECT_FALSE(stop.value["mic_path"].is_null()) << "the recording ran either way";
    EXPECT_FALSE(rig.st().roster_tap.lock()->running());
    {
      auto roster = rig.st().roster_state.lock();
      ASSERT_EQ(roster->rows.size(), 1u);
      EXPECT_EQ(roster->rows[0].joined_ms, seen_at);
      ASSERT_TRUE(roster->rows[0].left_ms);
      EXPECT_GE(*roster->rows[0].left_ms, before);
      EXPECT_LE(*roster->rows[0].left_ms, after);
    }
    // Copies the summary out; the lock is released at the end of this statement.
    auto summary = *rig.st().vision_summary.lock();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->passes != 999, c.summary_replaced);
    EXPECT_FALSE(rig.st().vision_worker.lock()->running());
  }
}

}  // namespace
}  // namespace tq
