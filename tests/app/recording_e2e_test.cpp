// A recording end to end, through the loopback transport of the real executable and a sound
// server of the test's own: two null sinks, the default one what the system-audio helper
// records, the other's monitor the microphone. Speech is played into each; the tracks, the
// finalisation, the save and the manifest are checked, and a recording killed mid-way is
// offered for recovery and recovered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "app_fixture.hpp"
#include "ipc_client.hpp"
#include "audio/catalog.hpp"
#include "audio/models.hpp"
#include "core/session.hpp"
#include "tracks/transcriber_wav.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"

namespace tq::test {
namespace {

bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A background process started through the shell, killed by its pid.
struct Background {
  pid_t pid = -1;
  explicit Background(const std::string& cmd) {
    std::string c = "exec " + cmd;
    const char* argv[] = {"/bin/sh", "-c", c.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The test's own PulseAudio, with the two sinks; stopped by its pid.
struct SoundServer {
  stdfs::path runtime;
  std::string old_runtime, why;
  bool up = false;
  std::unique_ptr<Background> keep_sys, keep_mic;

  SoundServer() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) old_runtime = r;
    std::string tmpl = (stdfs::temp_directory_path() / "tq-pulse-XXXXXX").string();
    runtime = mkdtemp(tmpl.data());
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Every client (pactl, paplay, the application and its helper) goes to this server's
    // socket, not to whatever the display or the bus would point at.
    setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse" / "native").string()).c_str(), 1);
    // Off the session bus: a second daemon on one bus refuses to start (its name is taken).
    const std::string start = fmt::format(
        "env -u DBUS_SESSION_BUS_ADDRESS pulseaudio -n --daemonize=yes --exit-idle-time=-1 --disallow-exit --load=module-native-protocol-unix "
        "--load='module-null-sink sink_name=tq_sys' --load='module-null-sink sink_name=tq_mic' "
        // The microphone is a source of its own over the second sink: a monitor is never taken
        // as the default input.
        "--load='module-remap-source master=tq_mic.monitor source_name=tq_mic_in' "
        "--log-target=file:'{}/pa.log' 2>/dev/null",
        runtime.string());
    // A loaded machine starts the daemon slowly: a second try, and up to 20 s for it to answer.
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      if (attempt) usleep(1'000'000);
      started = sh(start) == 0;
    }
    if (!started) {
      why = "pulseaudio did not start; see " + (runtime / "pa.log").string();
      return;
    }
    bool answers = false;
    for (int i = 0; i < 200 && !answers; ++i) {
      answers = sh("pactl info >/dev/null 2>&1") == 0;
      if (!answers) usleep(100'000);
    }
    up = answers && sh("pactl set-default-sink tq_sys && pactl set-default-source tq_mic_in") == 0;
    if (!up) {
      why = "the test's sound server did not answer";
      return;
    }
    // An idle null sink's monitor delivers in bursts; a quiet low-latency stream keeps both steady.
    keep_sys = std::make_unique<Background>("pacat --latency-msec=20 -d tq_sys < /dev/zero");
    keep_mic = std::make_unique<Background>("pacat --latency-msec=20 -d tq_mic < /dev/zero");
  }
  ~SoundServer() {
    keep_sys.reset();
    keep_mic.reset();
    std::ifstream pidf(runtime / "pulse" / "pid");
    pid_t pid = 0;
    if (pidf >> pid && pid > 0) kill(pid, SIGTERM);
    std::error_code ec;
    stdfs::remove_all(runtime, ec);
    unsetenv("PULSE_SERVER");
    if (old_runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
  }
};

struct Served : IpcClient {
  Process proc;
  ServingLine line;
  bool start(const stdfs::path& err_file) {
    if (!proc.start({"--serve"}, err_file.string())) return false;
    auto l = parse_serving(proc.read_line(20'000));
    if (!l) return false;
    line = *l;
    connect(line, 300);
    return true;
  }
};

// RMS of the 16 kHz track between two times (seconds).
double rms(const std::vector<float>& x, double from_s, double to_s) {
  size_t a = static_cast<size_t>(std::max(0.0, from_s) * 16000), b = static_cast<size_t>(to_s * 16000);
  b = std::min(b, x.size());
  if (a >= b) return 0;
  double s = 0;
  for (size_t i = a; i < b; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(b - a));
}

// Seconds of the track (in 100 ms frames) louder than a quiet floor.
double loud_secs(const std::vector<float>& x) {
  int frames = 0;
  for (size_t i = 0; i + 1600 <= x.size(); i += 1600) {
    double s = 0;
    for (size_t k = i; k < i + 1600; ++k) s += static_cast<double>(x[k]) * x[k];
    if (std::sqrt(s / 1600) > 0.01) ++frames;
  }
  return frames / 10.0;
}

double wav_secs(const stdfs::path& p) {
  std::error_code ec;
  auto size = stdfs::file_size(p, ec);
  return ec || size < 44 ? 0 : static_cast<double>(size - 44) / 32000.0;
}

class RecordingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random-weight model decodes garbage at full length; a wide thread pool on a busy
    // machine only waits on itself. The application inherits three cores: two decoders.
    cpu_set_t cur;
    CPU_ZERO(&cur);
    if (sched_getaffinity(0, sizeof cur, &cur) == 0 && CPU_COUNT(&cur) > 3) {
      cpu_set_t three;
      CPU_ZERO(&three);
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < 3; ++c)
        if (CPU_ISSET(c, &cur)) {
          CPU_SET(c, &three);
          ++n;
        }
      sched_setaffinity(0, sizeof three, &three);
    }
    for (const char* p : {"pulseaudio", "pactl", "paplay", "pacat", "espeak-ng"})
      if (!have(p)) {
        std::fprintf(stderr, "[e2e] skipped: no %s\n", p);
        GTEST_SKIP() << "no " << p << ": the sound-server test cannot run";
      }
    server = std::make_unique<SoundServer>();
    if (!server->up) {
      std::fprintf(stderr, "[e2e] skipped: %s\n", server->why.c_str());
      GTEST_SKIP() << server->why;
    }
    const char* src = std::getenv("TQ_SOURCE_DIR");
    ASSERT_TRUE(src) << "TQ_SOURCE_DIR unset";
    auto entry = catalog::whisper_options().front();
    model_id = entry.id;
    const auto model = models::cache_path(home.data(), entry.file);
    stdfs::create_directories(model.parent_path());
    ASSERT_EQ(sh(fmt::format("/usr/bin/python3 '{}/tests/fixtures/make_tiny_whisper.py' '{}' >/dev/null", src,
                             model.string())),
              0);
    phrase_sys = (home.root / "sys-phrase.wav").string();
    phrase_mic = (home.root / "mic-phrase.wav").string();
    ASSERT_EQ(sh(fmt::format("espeak-ng -w '{}' 'the quarterly budget review starts on monday morning'", phrase_sys)), 0);
    ASSERT_EQ(sh(fmt::format("espeak-ng -v en-us -p 70 -w '{}' 'yes I can hear you clearly now'", phrase_mic)), 0);
  }

  TempHome home;
  std::unique_ptr<SoundServer> server;
  std::string model_id, phrase_sys, phrase_mic;
};

// Two daemons started at once by parallel tests collide; both scenarios share one server.
void start_speak_stop(const TempHome& home, const std::string& model_id, const std::string& phrase_sys,
                      const std::string& phrase_mic) {
  Served s;
  ASSERT_TRUE(s.start(home.root / "serve.log"));
  // The front end takes the meeting's start just before it asks to record.
  const int64_t frontend_start_ms = now_ms();
  Json h = s.value("audio_start", {{"whisperId", model_id}, {"language", "en"}});
  const int64_t answered_ms = now_ms();
  ASSERT_TRUE(h.is_object());
  ASSERT_TRUE(h["sys_path"].is_string()) << h.dump();
  EXPECT_TRUE(h["warning"].is_null()) << h.dump();
  const std::string sid = h["session_id"];
  auto manifest = session::read_by_id(home.data() / "recordings", sid);
  ASSERT_TRUE(manifest.ok());
  const int64_t gap = manifest.value().started_at - frontend_start_ms / 1000;
  std::printf("[measure] audio_start answered after %lld ms; manifest started_at - meeting start = %lld s\n",
              static_cast<long long>(answered_ms - frontend_start_ms), static_cast<long long>(gap));
  ::testing::Test::RecordProperty("manifest_start_gap_secs", static_cast<int>(gap));
  EXPECT_LE(gap, session::kSameRecordingSlackSecs) << "a saved meeting would not retire its own manifest";

  const double t_sys = (now_ms() - frontend_start_ms) / 1000.0;
  ASSERT_EQ(sh(fmt::format("paplay -d tq_sys '{}'", phrase_sys)), 0);
  const double t_mic = (now_ms() - frontend_start_ms) / 1000.0;
  ASSERT_EQ(sh(fmt::format("paplay -d tq_mic '{}'", phrase_mic)), 0);
  const double t_end = (now_ms() - frontend_start_ms) / 1000.0;
  usleep(700'000);

  Json stop = s.value("audio_stop");
  EXPECT_EQ(stop["mic_path"], h["mic_path"]);
  EXPECT_EQ(stop["sys_path"], h["sys_path"]);
  EXPECT_EQ(s.value("audio_stop"), (Json{{"mic_path", nullptr}, {"sys_path", nullptr}})) << "a second stop";

  auto mic = transcriber::read_wav_as_f32(h["mic_path"].get<std::string>());
  auto sys = transcriber::read_wav_as_f32(h["sys_path"].get<std::string>());
  ASSERT_TRUE(mic.ok() && sys.ok());
  auto phrase_len = [](const std::string& p) { return wav_secs(p) * 32000.0 / (22050.0 * 2); };
  // Each track carries its own phrase, where it was played, and not the other's.
  EXPECT_GT(rms(sys.value(), t_sys, t_mic), 0.02);
  EXPECT_LT(rms(sys.value(), t_mic + 0.3, t_end), 0.005) << "the microphone's sink is not the system track";
  EXPECT_GT(rms(mic.value(), t_mic, t_end), 0.02);
  EXPECT_LT(rms(mic.value(), t_sys + 0.3, t_mic - 0.3), 0.005) << "the system sink is not the microphone";
  EXPECT_GT(loud_secs(sys.value()), 0.5 * phrase_len(phrase_sys));
  EXPECT_GT(loud_secs(mic.value()), 0.5 * phrase_len(phrase_mic));

  Json t = s.value("transcribe_recording", {{"micPath", h["mic_path"]},
                                            {"sysPath", h["sys_path"]},
                                            {"modelId", model_id},
                                            {"diarize", false},
                                            {"language", "en"}});
  EXPECT_TRUE(t.is_string()) << t.dump();
  EXPECT_EQ(s.call("transcribe_recording", {{"micPath", "/etc/passwd"}, {"modelId", model_id}, {"diarize", false}})
                .value("ok", true),
            false)
      << "a path outside the recordings folder is refused";

  Json meeting = {{"id", random::uuid_v4()},   {"title", "Budget"},
                  {"started_at", frontend_start_ms / 1000}, {"ended_at", now_secs()},
                  {"transcript", t.is_string() ? t : Json("")}, {"raw_notes", ""},
                  {"enhanced_notes", ""},       {"linked_event_id", nullptr}};
  EXPECT_EQ(s.value("save_meeting", {{"meeting", meeting}}), meeting);
  EXPECT_EQ(s.value("session_manifest_update", {{"sessionId", sid}, {"transcript", "live"}}), nullptr);
  EXPECT_EQ(session::read_by_id(home.data() / "recordings", sid).value().incremental_transcript, "live");
  EXPECT_EQ(s.value("clear_session", {{"sessionId", sid}}), nullptr);
  EXPECT_FALSE(stdfs::exists(session::manifest_path(home.data() / "recordings", sid)));
  EXPECT_EQ(s.value("list_orphan_sessions"), Json::array());
  EXPECT_EQ(s.value("get_meeting", {{"id", meeting["id"]}})["title"], "Budget");
}

// The helper's pid among the children of `parent`.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) return static_cast<pid_t>(std::stoi(n));
  }
  return std::nullopt;
}

// Gone, or a zombie nobody reaps: either way it stopped running.
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void kill_and_recover(const TempHome& home, const std::string& model_id, const std::string& phrase_sys,
                      const std::string& phrase_mic) {
  std::string sid, mic_path, sys_path;
  double kill_after = 0;
  {
    Served s;
    ASSERT_TRUE(s.start(home.root / "serve1.log"));
    const int64_t t0 = now_ms();
    Json h = s.value("audio_start", {{"whisperId", model_id}});
    ASSERT_TRUE(h["sys_path"].is_string()) << h.dump();
    sid = h["session_id"];
    mic_path = h["mic_path"];
    sys_path = h["sys_path"];
    auto helper = child_named(s.proc.pid, "sonvesta");
    ASSERT_TRUE(helper) << "the system-audio helper runs";
    Background a(fmt::format("paplay -d tq_sys '{}'", phrase_sys));
    ASSERT_EQ(sh(fmt::format("paplay -d tq_mic '{}'", phrase_mic)), 0);
    waitpid(a.pid, nullptr, 0);
    a.pid = -1;
    usleep(1'500'000);
    kill_after = (now_ms() - t0) / 1000.0;
    kill(s.proc.pid, SIGKILL);
    waitpid(s.proc.pid, nullptr, 0);
    s.proc.pid = -1;
    const int64_t until = mono_ms() + 5000;
    while (!ended(*helper) && mono_ms() < until) usleep(50'000);
    EXPECT_TRUE(ended(*helper)) << "the helper ends when its input closes";
  }
  // Everything up to the last second before the kill is on disk.
  EXPECT_GE(wav_secs(mic_path), kill_after - 1.0 - 0.5);
  EXPECT_GE(wav_secs(sys_path), kill_after - 1.0 - 0.5);
  auto mic = transcriber::read_wav_as_f32(mic_path);
  auto sys = transcriber::read_wav_as_f32(sys_path);
  ASSERT_TRUE(mic.ok() && sys.ok());
  EXPECT_GT(loud_secs(mic.value()), 0.5);
  EXPECT_GT(loud_secs(sys.value()), 0.5);

  Served s;
  ASSERT_TRUE(s.start(home.root / "serve2.log"));
  Json orphans = s.value("list_orphan_sessions");
  ASSERT_EQ(orphans.size(), 1u) << orphans.dump();
  EXPECT_EQ(orphans[0]["session_id"], sid);
  Json m = s.value("finalize_session_from_disk", {{"sessionId", sid}, {"whisperModelId", model_id}, {"diarize", true}});
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_EQ(m["title"], "Recovered meeting");
  EXPECT_EQ(m["ended_at"].get<int64_t>() - m["started_at"].get<int64_t>(),
            static_cast<int64_t>(mic.value().size() / 16000));
  EXPECT_FALSE(m["transcript"].get<std::string>().empty());
  EXPECT_EQ(s.value("list_orphan_sessions"), Json::array());
  EXPECT_EQ(s.value("get_meeting", {{"id", m["id"]}})["id"], m["id"]);
}

TEST_F(RecordingEndToEnd, StartSpeakStopTranscribeSaveClearThenKillAndRecover) {
  {
    SCOPED_TRACE("start, speak, stop, transcribe, save, clear");
    start_speak_stop(home, model_id, phrase_sys, phrase_mic);
  }
  // A fresh data folder for the second recording: its orphan is the only one.
  std::error_code ec;
  stdfs::remove_all(home.data() / "recordings", ec);
  stdfs::remove(home.data() / "quennet.sqlite", ec);
  SCOPED_TRACE("killed mid-way, offered, recovered");
  kill_and_recover(home, model_id, phrase_sys, phrase_mic);
}

}  // namespace
}  // namespace tq::test
